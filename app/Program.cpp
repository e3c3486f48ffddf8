#include "app/Program.h"

#include "alerts/WorkerThread.h"
#include "app/ProgramFont.h"
#include "common/Language.h"
#include "common/Message.h"
#include "common/MessageBox.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace ulvane {

namespace {

class AfterFirstPaint final : public QObject
{
public:
    explicit AfterFirstPaint(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint) {
            m_window->removeEventFilter(this);
            // Queued, so the paint is finished and on its way to the screen first.
            QTimer::singleShot(0, m_window, [window = m_window] { setIcon(window); });
            // Deleted later, since this object's own eventFilter is still running.
            deleteLater();
        }
        // False passes the event on, so the window still paints itself.
        return false;
    }

private:
    static void setIcon(QWidget* window)
    {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/ulvane/ulvane.png")));
        window->setWindowIcon(QApplication::windowIcon());
    }

    QWidget* m_window;
};

} // namespace

void SetUpApplication()
{
    QApplication::setApplicationName(QStringLiteral("Ulvane"));
    QApplication::setOrganizationName(QStringLiteral("Ulvane"));
    QApplication::setDesktopFileName(QStringLiteral("org.ulvane.Ulvane"));
    LoadTranslation(); // before any window is made: each takes its texts when it is built
    SetProgramFont();
    SetMessageBox(&ShowMessageBox);
}

void ShowMainWindow(QWidget* window)
{
    // Installed before show() so that the first paint is seen; the window owns the filter.
    new AfterFirstPaint(window);
    window->show();
}

void ExitProgram(int code)
{
    if (alerts::WorkerThread::AnyLeftRunning()) {
        // Nothing of the program's own is left to write: the main window's end has waited for
        // the history's last entries.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

} // namespace ulvane
