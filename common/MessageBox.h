#pragma once
// The program's message box: modal, the text as plain text, an OK button only, no icon, the
// caption "Ulvane". It returns when the user has closed it. The application hands it to the
// message seam at start-up; everything else calls ShowMessage.

#include "common/Message.h"

#include <QString>

namespace ulvane {

void ShowMessageBox(const QString& text);

} // namespace ulvane
