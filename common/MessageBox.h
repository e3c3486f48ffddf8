#pragma once
// The program's message box: modal, the text as plain text, an OK button only, no icon, the
// caption "Ulvane". It returns when the user has closed it. Tests replace the handler.

#include <QString>

#include <functional>

namespace ulvane {

void ShowMessage(const QString& text);

/// Replaces how messages are shown; an empty function restores the real box.
void SetMessageHandler(std::function<void(const QString&)> handler);

} // namespace ulvane
