#pragma once
// The user at a modal window. A window run by exec() holds the test until something closes
// it, so the test says first what the user does there; the helper waits for the window from
// inside the window's own event loop and does it.
//
//     fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
//         text = box->text();
//         fixture::press(box, QMessageBox::Ok);
//     });
//     window.ProximityCheck(); // opens the box and returns once it is closed

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <source_location>
#include <utility>

namespace fixture {

/// Clicks the button whose object name is `name` in `window` with the mouse, as a user would;
/// a window without one fails the test at the caller's line.
inline void press(QWidget* window, const char* name,
                  std::source_location where = std::source_location::current())
{
    auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(name));
    if (!button)
        return QTest::qFail((QByteArray("no button ") + name + " in the window").constData(),
                            where.file_name(), int(where.line()));
    QTest::mouseClick(button, Qt::LeftButton);
}

/// Clicks the standard button `which` of a message box; a box without it fails the test.
inline void press(QMessageBox* box, QMessageBox::StandardButton which,
                  std::source_location where = std::source_location::current())
{
    QAbstractButton* button = box->button(which);
    if (!button)
        return QTest::qFail("the message box has no such button", where.file_name(),
                            int(where.line()));
    button->click();
}

/// While in scope, acts once on the next modal window that is shown: `act` runs on it, as a
/// `Window`, inside the window's own event loop. Bounded, so that a test fails where it would
/// hang: no modal window within `withinMs` fails the test; a modal window of another kind
/// fails it and is closed; so is a window that `act` leaves open after a failed check, and the
/// exec() that runs it returns.
template <class Window = QWidget> class OnModal final
{
public:
    explicit OnModal(std::function<void(Window*)> act, int withinMs = 10000,
                     std::source_location where = std::source_location::current())
        : m_act(std::move(act)), m_withinMs(withinMs), m_where(where)
    {
        m_since.start();
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { poll(); });
        m_poll.start(10);
    }
    OnModal(const OnModal&) = delete;
    OnModal& operator=(const OnModal&) = delete;

private:
    void poll()
    {
        QPointer<QWidget> modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            if (m_since.elapsed() > m_withinMs) {
                m_poll.stop();
                fail("no modal window came up in " + QByteArray::number(m_withinMs) + " ms");
            }
            return;
        }
        m_poll.stop();
        auto* window = qobject_cast<Window*>(modal.data());
        if (!window) {
            fail(QByteArray("the modal window is a ") + modal->metaObject()->className() +
                 ", not a " + Window::staticMetaObject.className());
            close(modal);
            return;
        }
        m_act(window);
        if (QTest::currentTestFailed() && modal && modal->isVisible())
            close(modal);
    }

    void fail(const QByteArray& why) const
    {
        QTest::qFail(why.constData(), m_where.file_name(), int(m_where.line()));
    }

    static void close(QWidget* window)
    {
        // done() ends an exec() even where a close event would be refused; -1 is no answer
        // the window gives itself.
        if (auto* dialog = qobject_cast<QDialog*>(window))
            dialog->done(-1);
        else
            window->close();
    }

    std::function<void(Window*)> m_act;
    int m_withinMs;
    std::source_location m_where;
    QElapsedTimer m_since;
    QTimer m_poll;
};

} // namespace fixture
