#pragma once
// The program's start, shared by main() and the start-up benchmark: what the application needs
// before its main window is made, and what waits until that window is on screen.

class QWidget;

namespace ulvane {

/// Names the application (settings, desktop entry) and sets the program's font.
void SetUpApplication();

/// Shows the main window. What its first paint does not need follows right after that paint:
/// the window icon (reading the picture and scaling it for the window manager).
void ShowMainWindow(QWidget* window);

} // namespace ulvane
