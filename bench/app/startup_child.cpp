// One start-up, measured by bench_startup offscreen: sets the program up and builds its main
// window as the program does, shows it, prints "shown" on its first paint and exits.

#include "app/Program.h"
#include "app/Ulvane.h"
#include "bench/app/FirstPaint.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    ulvane::SetUpApplication();
    FirstPaint watcher;
    Ulvane window;
    window.installEventFilter(&watcher);
    ulvane::ShowMainWindow(&window);
    return app.exec();
}
