// Ulvane: GPS proximity alerts. The main window is the program; closing it ends the run.

#include "app/Program.h"
#include "app/Ulvane.h"
#include "common/Version.h"

#include <QApplication>

#include <cstdio>
#include <string_view>

namespace {

const char kUsage[] =
    "Usage: ulvane [--version | --help] [Qt options]\n"
    "GPS proximity alerts: opens the main window; closing it ends the program. The settings\n"
    "are read from $XDG_CONFIG_HOME/Ulvane/Ulvane.ini (by default ~/.config/Ulvane/Ulvane.ini);\n"
    "ulvane(1) lists the keys.\n"
    "\n"
    "  --version    print the version and exit\n"
    "  -h, --help   this text\n"
    "\n"
    "Qt's own options are left to Qt, such as -platform NAME, -display DISPLAY, -style NAME\n"
    "and -session ID (from the session manager). Any other argument is refused with exit\n"
    "status 2.\n";

QtMessageHandler previousHandler = nullptr;

// Without an audio server the sound backend complains on every alert; the sound is optional,
// so its chatter stays out of the user's terminal.
void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray category(context.category ? context.category : "");
    if (category.startsWith("qt.multimedia") || message.contains(QLatin1String("PulseAudio")) ||
        message.contains(QLatin1String("QSoundEffect")))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
}

int run(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Qt has taken its own options out; the program itself takes no other argument.
    const QStringList rest = QCoreApplication::arguments().mid(1);
    if (!rest.isEmpty()) {
        std::fprintf(stderr, "ulvane: unknown argument \"%s\"\n(see ulvane --help)\n",
                     qPrintable(rest.front()));
        return 2;
    }
    ulvane::SetUpApplication();
    Ulvane window;
    ulvane::ShowMainWindow(&window);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // Before the application exists, so that these two work without a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("ulvane %s\n", ulvane::Version());
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    previousHandler = qInstallMessageHandler(filterMessages);
    ulvane::ExitProgram(run(argc, argv));
}
