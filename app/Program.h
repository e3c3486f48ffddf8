#pragma once
// The program's start, shared by main() and the start-up benchmark: what the application needs
// before its main window is made, and what waits until that window is on screen; and its end.

class QWidget;

namespace ulvane {

/// Names the application (settings, desktop entry), loads the translation of the user's
/// language (common/Language.h), sets the program's font and hands the real message box to the
/// message seam of the libraries below the windows.
void SetUpApplication();

/// Shows the main window. What its first paint does not need follows right after that paint:
/// the window icon (reading the picture and scaling it for the window manager).
void ShowMainWindow(QWidget* window);

/// Ends the process with code once the application object is gone. When an alert channel's
/// thread was left running (a hung audio stack holds it, see alerts/WorkerThread.h), the
/// process ends without the libraries' exit handlers, which would wait on that thread for good.
[[noreturn]] void ExitProgram(int code);

} // namespace ulvane
