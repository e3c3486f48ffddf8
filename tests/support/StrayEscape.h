#pragma once
// A stray Escape as the window system sends it, for the windows that must ignore one.

#include <QCoreApplication>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace fixture {

struct EscapeOutcome
{
    bool focused = false;   // the named child had the focus when Escape came
    bool stillOpen = false; // the window was still shown after it
};

// Two Escape presses to the window with the focus on its child `childName`.
inline EscapeOutcome pressEscapeWithFocusOn(QWidget& window, const QString& childName)
{
    EscapeOutcome outcome;
    QWidget* target = window.findChild<QWidget*>(childName);
    target->setFocus();
    outcome.focused = window.focusWidget() == target;
    QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
    QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    outcome.stillOpen = window.isVisible();
    return outcome;
}

} // namespace fixture
