#pragma once
// The program's messages to the user. Every subsystem shows them through this seam; the
// application fills it at start-up with the real message box (common/MessageBox.h), so that
// the libraries below the windows need no widgets. Tests put a recorder in front.

#include <QString>

#include <functional>

namespace ulvane {

using MessageFunction = std::function<void(const QString&)>;

/// Shows text and returns when the user has closed it: through the handler when one is set,
/// else through the message box. With neither, the text goes to the log.
void ShowMessage(const QString& text);

/// The real box, set once by the application at start-up.
void SetMessageBox(MessageFunction box);

/// Replaces how messages are shown (tests); an empty function restores the box.
void SetMessageHandler(MessageFunction handler);

} // namespace ulvane
