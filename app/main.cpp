// Ulvane: GPS proximity alerts. The main window is the program; closing it ends the run.

#include "app/Program.h"
#include "app/Sound.h"
#include "app/Ulvane.h"

#include <QApplication>

namespace {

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
    ulvane::SetUpApplication();
    Ulvane window;
    ulvane::ShowMainWindow(&window);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    previousHandler = qInstallMessageHandler(filterMessages);
    ulvane::ExitProgram(run(argc, argv));
}
