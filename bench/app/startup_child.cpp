// One start-up, measured by bench_startup: builds either Ulvane's main window (as the program
// does) or a bare window with the same widgets, shows it, prints "shown" on its first paint and
// exits.

#include "app/Ulvane.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

class FirstPaint final : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            std::puts("shown");
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_done = false;
};

QWidget* bareWindow()
{
    auto* w = new QWidget;
    w->setWindowTitle(QStringLiteral("Ulvane!"));
    w->setFixedSize(657, 400);
    auto* frame = new QGroupBox(QStringLiteral("Location Information:"), w);
    frame->setGeometry(8, 0, 641, 337);
    for (int i = 0; i < 8; ++i)
        (new QLabel(QStringLiteral("Label"), frame))->setGeometry(8 + i * 60, 16, 57, 17);
    (new QLabel(frame))->setGeometry(328, 40, 313, 225);
    (new QCheckBox(QStringLiteral("Enable read from GPS Device"), frame))
        ->setGeometry(328, 304, 201, 25);
    (new QLabel(QStringLiteral("Current Location:"), w))->setGeometry(8, 344, 89, 17);
    (new QLabel(QStringLiteral("N/A"), w))->setGeometry(96, 344, 257, 17);
    const char* captions[] = {"Setup", "Simulate Location", "Get Map", "About"};
    for (int i = 0; i < 4; ++i)
        (new QPushButton(QString::fromLatin1(captions[i]), w))
            ->setGeometry(140 + i * 110, 368, 100, 25);
    return w;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;
    QApplication app(argc, argv);
    FirstPaint watcher;
    QWidget* window = bare ? bareWindow() : new Ulvane;
    window->installEventFilter(&watcher);
    window->show();
    const int rc = app.exec();
    delete window;
    return rc;
}
