// Ulvane: GPS proximity alerts. The main window is the program; closing it ends the run.

#include "app/Sound.h"
#include "app/Ulvane.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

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
    QApplication::setApplicationName(QStringLiteral("Ulvane"));
    QApplication::setOrganizationName(QStringLiteral("Ulvane"));
    QApplication::setDesktopFileName(QStringLiteral("org.ulvane.Ulvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ulvane/ulvane.png")));
    // The windows are laid out to the pixel for a small 8-point face; a larger default font
    // would cut the captions off, so a narrow face comes first.
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                      QStringLiteral("DejaVu Sans Condensed"), font.family()});
    font.setPixelSize(11);
    QApplication::setFont(font);

    Ulvane window;
    window.setWindowIcon(QApplication::windowIcon());
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    previousHandler = qInstallMessageHandler(filterMessages);
    ulvane::ExitProgram(run(argc, argv));
}
