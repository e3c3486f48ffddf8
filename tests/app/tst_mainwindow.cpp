/*
 * Drives the main window through its own timer and compares layout, icon, tick timing and position
 * handling with fixed expectations. Each case builds a fresh window from the recorder's services,
 * lets the event loop run until tickFinished arrives, then reads the labels, the process-wide
 * Globals and the requests the scripted server saw. Because Globals, the GPS reader and the server
 * outlive a case, init resets them before the next window is built. Cases that must not be
 * disturbed by a tick stop the timer straight after construction.
 */
#include "app/Program.h"
#include "app/Ulvane.h"
#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"
#include "windows/KelvoImage.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

class TestMainWindow final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder; // one per case

    // Gives null when no descendant is a QLabel of that name, and the callers use the result
    // unchecked, so the name has to match.
    QLabel* label(Ulvane& w, const char* name)
    {
        return w.findChild<QLabel*>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase()
    {
        // Must listen first: the origin written into the settings below is the one the server got
        // here.
        QVERIFY(m_server.listen());
        // No receiver: COM1 names a device that does not exist, so the reader falls back.
        fixture::writeSettings(
            m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                          "\n[Serial]\nCOM1=" + m_config.filePath("no-such-tty").toLatin1() + "\n");
        // These answers are set once for the whole run and init does not set them again, so a case
        // that replaces one has to put it back.
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::noLocations));
    }
    void init()
    {
        // Has to come before the case builds its window, whose constructor fills Globals and whose
        // first tick may use the GPS reader.
        Globals::Reset();
        KelvoLocation::ResetGpsReader();
        modCOMM::CommReset();
        m_recorder.emplace();
        m_server.clearRequests();
    }
    // The window is a local of the case and so is already gone here; the recorder outlives the
    // window that uses its services.
    void cleanup() { m_recorder.reset(); }

    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        // Twips / 15, relative to the window or to Frame1.
        QTest::newRow("Frame1") << "Frame1"
                                << "Ulvane" << QRect(8, 0, 641, 337) << "Location Information:";
        QTest::newRow("Label5") << "Label5"
                                << "Frame1" << QRect(8, 16, 41, 17) << "Title:";
        // Positions inside Frame1 count from its corner: Frame1 sits at (8, 0), so this label
        // starts at (80, 16) in the window.
        QTest::newRow("txtTitle") << "txtTitle"
                                  << "Frame1" << QRect(72, 16, 249, 17) << "";
        QTest::newRow("Label6") << "Label6"
                                << "Frame1" << QRect(8, 64, 65, 17) << "Description:";
        QTest::newRow("txtDescription") << "txtDescription"
                                        << "Frame1" << QRect(72, 40, 249, 289) << "";
        QTest::newRow("Label2") << "Label2"
                                << "Frame1" << QRect(328, 16, 49, 17) << "Latitude:";
        QTest::newRow("txtLatitude") << "txtLatitude"
                                     << "Frame1" << QRect(376, 16, 57, 17) << "";
        QTest::newRow("Label3") << "Label3"
                                << "Frame1" << QRect(440, 16, 57, 17) << "Longitude:";
        QTest::newRow("txtLongitude") << "txtLongitude"
                                      << "Frame1" << QRect(496, 16, 57, 17) << "";
        QTest::newRow("thePicture") << "thePicture"
                                    << "Frame1" << QRect(328, 40, 313, 225) << "";
        QTest::newRow("ckGPS") << "ckGPS"
                               << "Frame1" << QRect(328, 304, 201, 25)
                               << "Enable read from GPS Device";
        QTest::newRow("Label1") << "Label1"
                                << "Ulvane" << QRect(8, 344, 89, 17) << "Current Location:";
        QTest::newRow("txtCurLocation") << "txtCurLocation"
                                        << "Ulvane" << QRect(96, 344, 257, 17) << "N/A";
        QTest::newRow("pbSetup") << "pbSetup"
                                 << "Ulvane" << QRect(140, 368, 81, 25) << "Setup";
        QTest::newRow("pbSimulate") << "pbSimulate"
                                    << "Ulvane" << QRect(228, 368, 113, 25) << "Simulate Location";
        QTest::newRow("pbGetMap") << "pbGetMap"
                                  << "Ulvane" << QRect(348, 368, 89, 25) << "Get Map";
        // Ends at 560 + 89 = 649, level with the right edge of Frame1 (8 + 641), which leaves 8
        // pixels of the 657 wide window.
        QTest::newRow("pbAbout") << "pbAbout"
                                 << "Ulvane" << QRect(560, 368, 89, 25) << "About";
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        QCOMPARE(w.windowTitle(), QStringLiteral("Ulvane!"));
        QCOMPARE(w.size(), QSize(657, 400));
        // findChild searches all levels, so finding the widget does not prove where it sits; the
        // parent is compared separately. For top-level controls this needs the window itself to
        // have the object name "Ulvane".
        auto* widget = w.findChild<QWidget*>(name);
        QVERIFY(widget);
        QCOMPARE(widget->parentWidget()->objectName(), parentName);
        QCOMPARE(widget->geometry(), geometry);
        // A widget of none of these three kinds leaves the text empty, which agrees only with a
        // row whose caption is empty. The check box is covered as a QAbstractButton.
        QString text;
        if (auto* l = qobject_cast<QLabel*>(widget))
            text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(widget))
            text = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(widget))
            text = g->title();
        QCOMPARE(text, caption);
    }

    // The window can be resized and maximised; the designed size is only the starting size,
    // and every control keeps its place: nothing is laid out again.
    void resizingKeepsEveryPlace_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("larger") << "larger";
        QTest::newRow("smaller") << "smaller";
        QTest::newRow("maximised and restored") << "maximised";
    }
    void resizingKeepsEveryPlace()
    {
        QFETCH(QString, how);
        Ulvane w(m_recorder->services());
        // Showing the window and waiting for it run the event loop, so without this a tick could
        // come between the two looks at the geometry.
        w.LocCheckTimer()->stop();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QSize designed(657, 400);
        QCOMPARE(w.size(), designed);
        // Takes in nested controls too, such as those within Frame1. The places are kept in the
        // same order, so index i means the same control in both lists.
        const QList<QWidget*> controls = w.findChildren<QWidget*>();
        QList<QRect> places;
        for (const QWidget* c : controls)
            places << c->geometry();

        if (how == "maximised") {
            w.showMaximized();
            QTRY_VERIFY(w.isMaximized());
            // The maximised state can be reported before the new size has arrived, so both are
            // waited for.
            QTRY_VERIFY(w.size() != designed);
        } else {
            // The smaller size is narrower than Frame1 (420 against 641), so controls are cut off
            // instead of moved. A minimum size on the window would keep it from reaching 420 by
            // 260 and fail the wait below.
            const QSize wanted = how == "larger" ? QSize(900, 640) : QSize(420, 260);
            w.resize(wanted);
            QTRY_COMPARE(w.size(), wanted);
        }
        // Lets events still queued by the resize run, so that a late move of a control would show
        // in the comparison.
        QCoreApplication::processEvents();
        for (qsizetype i = 0; i < controls.size(); ++i)
            QVERIFY2(controls[i]->geometry() == places[i], qPrintable(controls[i]->objectName()));

        if (how == "maximised") {
            w.showNormal();
            QTRY_COMPARE(w.size(), designed);
        }
    }

    // The program shows its window through ShowMainWindow, which leaves the window icon until
    // the first paint: the icon must still come, as the program's own picture.
    void iconFollowsTheFirstPaint()
    {
        // The application icon is shared by all cases and a window without its own icon falls back
        // to it, so one left by an earlier case would satisfy the wait below at once.
        QApplication::setWindowIcon(QIcon());
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        ulvane::ShowMainWindow(&w);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(!w.windowIcon().isNull());
        QCOMPARE(w.windowIcon().availableSizes(), QList<QSize>{QSize(48, 48)});
        // Equal cache keys mean that window and application share one icon, not merely two that
        // look alike.
        QCOMPARE(QApplication::windowIcon().cacheKey(), w.windowIcon().cacheKey());
    }

    void startState()
    {
        Globals::PositionKnown = -1; // whatever was there, the load sets it
        Ulvane w(m_recorder->services());
        QCOMPARE(Globals::PositionKnown, int16_t(0));
        QCOMPARE(Globals::LogonDone, int16_t(0));
        QCOMPARE(Globals::AlertRepeatHours, int16_t(1));
        QVERIFY(Globals::AlertedLocations);
        QCOMPARE(Globals::AlertedLocations->Count(), 0);
        QCOMPARE(Globals::ServiceBaseURL,
                 m_server.origin() + "/KelvoLocationService/location.asmx/");
        QVERIFY(!w.findChild<QCheckBox*>("ckGPS")->isChecked());
        QCOMPARE(w.LocCheckTimer()->interval(), 200);
        QVERIFY(w.LocCheckTimer()->isActive());
        // Ticks without GPS and without a simulated position change nothing.
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        // The first tick is due after 200 ms. It must send nothing at all, not even a logon, while
        // no position is known.
        QVERIFY(ticks.wait(2000));
        QCOMPARE(label(w, "txtCurLocation")->text(), QStringLiteral("N/A"));
        QCOMPARE(Globals::PositionKnown, int16_t(0));
        QVERIFY(m_server.requests().isEmpty());
    }

    void tickSchedule()
    {
        QElapsedTimer clock;
        clock.start();
        Ulvane w(m_recorder->services());
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QVERIFY(ticks.wait(3000));
        const qint64 first = clock.elapsed();
        // The clock started before the window was built, so construction counts too. The lower
        // bound leaves room for timer inaccuracy, the upper one for a slow machine.
        QVERIFY2(first >= 150 && first < 1500, qPrintable(QString::number(first)));
        QCOMPARE(w.LocCheckTimer()->interval(), 2000);
        clock.restart();
        QVERIFY(ticks.wait(5000));
        const qint64 second = clock.elapsed();
        // Qt's default coarse timers may be off by 5 percent, so a 2000 ms interval can end after
        // 1900 ms.
        QVERIFY2(second >= 1900 && second < 3500, qPrintable(QString::number(second)));
    }

    void otherIntervalIsKept()
    {
        Ulvane w(m_recorder->services());
        // Replaces the starting 200 ms before any tick has run. A tick turns 200 into 2000, as
        // tickSchedule shows, but must leave another interval alone.
        w.LocCheckTimer()->start(300);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QVERIFY(ticks.wait(3000));
        QCOMPARE(w.LocCheckTimer()->interval(), 300);
        QVERIFY(w.LocCheckTimer()->isActive());
    }

    void gpsStepWithoutPortShowsTheFixedPosition()
    {
        Ulvane w(m_recorder->services());
        w.findChild<QCheckBox*>("ckGPS")->setChecked(true);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QVERIFY(ticks.wait(3000));
        QCOMPARE(label(w, "txtCurLocation")->text(),
                 QStringLiteral("Latitude: 34.0365, Longitude: -81.13267"));
        QCOMPARE(Globals::PositionKnown, int16_t(-1));
        // QCOMPARE allows floats a relative difference of about 1 in 100000, here some 0.0003
        // degrees; the label text above is the stricter check.
        QCOMPARE(Globals::CurrentLatitude, 34.0364990234375f);
        QCOMPARE(Globals::CurrentLongitude, -81.1326675415039f);
        // The changed position went to the service once.
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
    }

    void untickingKeepsTheLastPosition()
    {
        Ulvane w(m_recorder->services());
        auto* ck = w.findChild<QCheckBox*>("ckGPS");
        ck->setChecked(true);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QVERIFY(ticks.wait(3000));
        ck->setChecked(false);
        Globals::CurrentLatitude = 12.5f; // stands for "whatever the last reading was"
        // The interval is 2000 ms after the first tick, hence the longer wait. A tick that still
        // read the GPS would overwrite the 12.5.
        QVERIFY(ticks.wait(4000));
        QCOMPARE(Globals::CurrentLatitude, 12.5f);
        QCOMPARE(Globals::PositionKnown, int16_t(-1));
        // The label keeps the old text although the latitude is now 12.5: without GPS the tick
        // does not redraw it.
        QCOMPARE(label(w, "txtCurLocation")->text(),
                 QStringLiteral("Latitude: 34.0365, Longitude: -81.13267"));
    }

    void noTickWhileAMessageBoxWaits()
    {
        // The site lies less than 40 feet from the fixed position (0.0001 degrees of latitude is
        // about 36 feet), well within its 250, so the first tick with GPS on raises a warning.
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::locations(fixture::location(
                               4, "34.0366", "-81.1327", "T", "D", "", 250, "test"))));
        Ulvane w(m_recorder->services());
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        // Both starting values fail the checks below, so the case cannot pass if no message ever
        // comes.
        bool timerActiveDuringBox = true;
        qsizetype ticksDuringBox = -1;
        // Runs inside the tick, in place of the box. The nested loop lasts 2600 ms, longer than
        // the 2000 ms interval, so a timer left running would fire in it.
        m_recorder->onMessage = [&](const QString&) {
            timerActiveDuringBox = w.LocCheckTimer()->isActive();
            const qsizetype before = ticks.count();
            QEventLoop wait; // the box waits for the user this long
            QTimer::singleShot(2600, &wait, &QEventLoop::quit);
            wait.exec();
            ticksDuringBox = ticks.count() - before;
        };
        w.findChild<QCheckBox*>("ckGPS")->setChecked(true);
        // The tick finishes only after the box has closed, so this wait must cover 200 ms plus the
        // 2600 ms.
        QVERIFY(ticks.wait(6000));
        QCOMPARE(m_recorder->messages().size(), 1);
        QVERIFY(!timerActiveDuringBox);
        QCOMPARE(ticksDuringBox, 0);
        QVERIFY(w.LocCheckTimer()->isActive());
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::noLocations));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
