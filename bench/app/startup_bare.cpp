// The yardstick of bench_startup: a bare Qt Widgets program that shows what the main window
// shows at start (the same controls at the same places, the same texts, font and default
// picture) and does nothing else: no settings, no network, no sound, no receiver, no timer.
// With --report-paint it prints "shown" at its first paint and quits (the offscreen figure);
// otherwise it runs until its window is closed (the X figure, watched from outside).

#include "app/ProgramFont.h"
#include "bench/app/FirstPaint.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstring>

namespace {

// The main window's places are in twips, 15 to the pixel.
QRect twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

QLabel* label(QWidget* parent, const char* text, const QRect& place, bool bordered)
{
    auto* l = new QLabel(QString::fromLatin1(text), parent);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(place);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (bordered) {
        l->setFrameShape(QFrame::Box);
        l->setLineWidth(1);
    }
    return l;
}

QWidget* mainWindow()
{
    auto* w = new QWidget;
    w->setWindowTitle(QStringLiteral("Ulvane!"));
    w->resize(twips(0, 0, 9855, 6000).size());
    auto* frame = new QGroupBox(QStringLiteral("Location Information:"), w);
    frame->setGeometry(twips(120, 0, 9615, 5055));
    label(frame, "Title:", twips(120, 240, 615, 255), false);
    label(frame, "", twips(1080, 240, 3735, 255), true);
    label(frame, "Description:", twips(120, 960, 975, 255), false);
    label(frame, "", twips(1080, 600, 3735, 4335), true)->setWordWrap(true);
    label(frame, "Latitude:", twips(4920, 240, 735, 255), false);
    label(frame, "", twips(5640, 240, 855, 255), true);
    label(frame, "Longitude:", twips(6600, 240, 855, 255), false);
    label(frame, "", twips(7440, 240, 855, 255), true);

    auto* panel = new QWidget(frame);
    panel->setGeometry(twips(4920, 600, 4695, 3375));
    auto* picture = new QLabel(panel);
    picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picture->setLineWidth(2);
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture->move(8, 8);
    picture->setPixmap(QPixmap(QStringLiteral(":/pictures/default.jpg")));
    picture->resize(picture->pixmap().size() + QSize(4, 4));

    (new QCheckBox(QStringLiteral("Enable read from GPS Device"), frame))
        ->setGeometry(twips(4920, 4560, 3015, 375));
    label(w, "Current Location:", twips(120, 5160, 1335, 255), false);
    label(w, "N/A", twips(1440, 5160, 3855, 255), false);
    const struct
    {
        const char* caption;
        QRect place;
    } buttons[] = {
        {"Setup", twips(2100, 5520, 1215, 375)},
        {"Simulate Location", twips(3420, 5520, 1695, 375)},
        {"Get Map", twips(5220, 5520, 1335, 375)},
        {"About", twips(8400, 5520, 1335, 375)},
    };
    for (const auto& b : buttons)
        (new QPushButton(QString::fromLatin1(b.caption), w))->setGeometry(b.place);
    return w;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool reportPaint = argc > 1 && std::strcmp(argv[1], "--report-paint") == 0;
    QApplication app(argc, argv);
    ulvane::SetProgramFont(); // header only: nothing of the program is linked in

    FirstPaint watcher;
    QWidget* window = mainWindow();
    if (reportPaint)
        window->installEventFilter(&watcher);
    window->show();
    const int rc = app.exec();
    delete window;
    return rc;
}
