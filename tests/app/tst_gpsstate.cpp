// The GPS state line of the main window, in the real window: each way reading the receiver can
// go, with a receiver on a pseudo-terminal, through a real gpsd, or none; one plain line in the
// strip right of the current position, whole for screen readers, and never a message box.

#include "app/Ulvane.h"
#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"
#include "tests/support/GpsdProcess.h"
#include "tests/support/ModalBox.h"
#include "tests/support/PtyPair.h"
#include "tools/gps-sim/Simulator.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {

// The position is the one the unplug rows look for at the end in txtCurLocation, and the one the
// server gives for Ridge Depot, so the three change together. The talker becomes the sentence's
// prefix, GP giving $GPGLL; valid=false makes a well-formed sentence that carries no usable
// position.
QByteArray gll(const std::string& talker, bool valid)
{
    gpssim::Style style;
    style.talker = talker;
    style.valid = valid;
    return QByteArray::fromStdString(gpssim::GllSentence({45.48465, -122.8618}, 4567800, style));
}

} // namespace

class TestGpsState final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder; // one per case

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        // With no site near, the ticks have nothing to warn of, so the check for an empty message
        // list in stateLine sees only what the GPS reading itself would raise.
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::noLocations));
        m_server.setAnswer(fixture::servicePath + "GetLocationsByGroup",
                           ScriptedAnswer::xml(fixture::locations(fixture::location(
                               2, "45.48465", "-122.8618", "Ridge Depot", "d", ""))));
    }
    void init()
    {
        // Both calls clear static state that outlives a case's window; without them a simulated
        // position or an open receiver from one row could decide the next row's line.
        Globals::Reset();
        KelvoLocation::ResetGpsReader();
        // Never the machine's own gpsd: the hint looks at a port nobody listens on, or at the
        // test's gpsd.
        KelvoLocation::SetLocalGpsdProbe(QStringLiteral("127.0.0.1"),
                                         ScriptedHttpServer::closedPort());
        m_recorder.emplace();
    }
    void cleanup()
    {
        // The window is a local of stateLine and is gone by now, so the recorder whose services it
        // was given can go too.
        m_recorder.reset();
        KelvoLocation::ResetGpsReader();
    }

    // The patterns are matched against the label's accessible name, not its visible text, which
    // may be cut. They are anchored at both ends, so extra words fail. \S+/com1 stands for the
    // temporary directory, whose path differs in each run.
    void stateLine_data()
    {
        QTest::addColumn<QString>("source"); // off, serial, missing, gpsd, simulate
        QTest::addColumn<QByteArray>("sends");
        QTest::addColumn<bool>("gpsdNearby"); // a gpsd answers where the hint looks
        QTest::addColumn<bool>("unplug");     // once the position is read
        QTest::addColumn<QString>("expected");
        const QByteArray gp = gll("GP", true);
        QTest::newRow("reading off")
            << "off" << QByteArray() << false << false << "^GPS: reading off$";
        QTest::newRow("simulated position") << "simulate" << QByteArray() << false << false
                                            << "^GPS: reading off; a simulated position is shown$";
        QTest::newRow("position read") << "serial" << gp << false << false
                                       << "^COM1: position read \\(\\S+/com1 at 4800 baud\\)$";
        QTest::newRow("open, no position")
            << "serial" << QByteArray() << false << false
            << "^COM1: open, no position in the last read \\(\\S+/com1 at 4800 baud\\)$";
        // The position is valid and only the talker is wrong, which sets this row apart from the
        // silent receiver above: the line must name the sentence that does arrive.
        QTest::newRow("GNGLL only")
            << "serial" << gll("GN", true) << false << false
            << "^COM1: no \\$GPGLL; the receiver sends \\$GNGLL: set Gps/AnyTalker "
               "\\(\\S+/com1 at 4800 baud\\)$";
        // Nothing is linked at com1 here, so opening it gives error 2, no such file. The directory
        // is shared by the rows, so this holds only while no earlier row leaves its link behind.
        QTest::newRow("cannot open") << "missing" << QByteArray() << false << false
                                     << "^COM1: cannot open, showing the built-in position "
                                        "\\(\\S+/com1 at 4800 baud: Error \\(2\\): .+\\)$";
        // The \\1 refers back to the captured port: the setting the line proposes must name the
        // same port that answered.
        QTest::newRow("cannot open, a gpsd nearby")
            << "missing" << QByteArray() << true << false
            << "^COM1: cannot open, showing the built-in position; a gpsd answers on "
               "127.0.0.1:(\\d+), it may hold the receiver: set Serial/COM1=gpsd://127.0.0.1:\\1 "
               "\\(\\S+/com1 at 4800 baud: .+\\)$";
        QTest::newRow("receiver went away")
            << "serial" << gp << false << true
            << "^COM1: the receiver went away, trying again \\(\\S+/com1 at 4800 baud: .+\\)$";
        QTest::newRow("gpsd position")
            << "gpsd" << gp << false << false
            << "^COM1: position read \\(gpsd 127.0.0.1:\\d+, rate set by gpsd\\)$";
        QTest::newRow("gpsd without a fix")
            << "gpsd" << gll("GP", false) << false << false
            << "^COM1: gpsd has no fix \\(gpsd 127.0.0.1:\\d+, rate set by gpsd\\)$";
        QTest::newRow("gpsd without a receiver")
            << "gpsd" << QByteArray() << false << false
            << "^COM1: gpsd has no receiver \\(gpsd 127.0.0.1:\\d+, rate set by gpsd\\)$";
        // Error 111 is Linux's "connection refused": the stopped gpsd leaves a port where nobody
        // listens.
        QTest::newRow("gpsd went away")
            << "gpsd" << gp << false << true
            << "^COM1: gpsd went away, trying again \\(gpsd 127.0.0.1:\\d+, rate set by gpsd: "
               "Error \\(111\\): .+\\)$";
    }

    void stateLine()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, sends);
        QFETCH(bool, gpsdNearby);
        QFETCH(bool, unplug);
        QFETCH(QString, expected);
        const bool viaGpsd = source == QLatin1String("gpsd");
        if (viaGpsd || gpsdNearby)
            REQUIRE_GPSD();

        const QString com1 = m_config.filePath(QStringLiteral("com1"));
        // Declared before the feed timer and the window, so both are destroyed first and neither
        // touches a closed terminal or a stopped gpsd.
        PtyPair receiver;
        GpsdProcess gpsd;
        if (source == QLatin1String("serial") || viaGpsd) {
            QVERIFY(receiver.open());
            // The settings name this link, not the terminal's own path, so a reopened terminal can
            // be put back under the same name while the window runs.
            QVERIFY(receiver.linkAt(com1));
        }
        if (viaGpsd || gpsdNearby) {
            // A gpsd read for nothing runs without a device.
            QVERIFY(gpsd.start(viaGpsd && !sends.isEmpty() ? QStringList{receiver.slavePath()}
                                                           : QStringList{}));
            if (gpsdNearby)
                KelvoLocation::SetLocalGpsdProbe(QStringLiteral("127.0.0.1"), gpsd.port());
        }
        // Written after gpsd has started, since mapping() is about the running gpsd, and before
        // the window is built.
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Serial]\nCOM1=" +
                                             (viaGpsd ? gpsd.mapping() : com1).toLatin1() + "\n");
        QTimer feed; // the receiver's sentences, a few each tick
        feed.setInterval(100);
        connect(&feed, &QTimer::timeout, &feed, [&] {
            // While the receiver is unplugged the timer keeps running and skips its writes; after
            // reopen() the sentences flow again with no further step.
            if (receiver.isOpen() && !sends.isEmpty())
                receiver.write(sends, 0);
        });
        feed.start();

        Ulvane w(m_recorder->services());
        w.show();
        w.LocCheckTimer()->start(500); // five of the receiver's writes a tick
        auto* line = w.findChild<QLabel*>(QStringLiteral("txtGpsState"));
        QVERIFY(line);
        if (source == QLatin1String("simulate"))
            simulate(w);
        else if (source != QLatin1String("off"))
            w.findChild<QCheckBox*>(QStringLiteral("ckGPS"))->setChecked(true);
        // Reads the whole state as a screen reader gets it. Without an accessible interface it
        // gives an empty string, which matches no pattern, so the case fails with a message.
        const auto state = [line] {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(line);
            return a ? a->text(QAccessible::Name) : QString();
        };
        // A position must have been read before the source goes, or the line would tell of a
        // receiver that never opened, not of one that went away.
        if (unplug) {
            QTRY_VERIFY_WITH_TIMEOUT(state().startsWith(QLatin1String("COM1: position read")),
                                     10000);
            if (viaGpsd) {
                gpsd.stop();
            } else {
                // Closing the master hangs up the open line; removing the link keeps the next
                // attempts from finding com1 until it is linked again.
                receiver.closeMaster();
                receiver.unlink();
            }
        }
        const QRegularExpression want(expected);
        QTRY_VERIFY2_WITH_TIMEOUT(want.match(state()).hasMatch(), qPrintable(state()), 10000);
        // The spy is made after the first match, so it waits for a tick that ends later; a state
        // that shows for one tick and then changes is caught.
        QSignalSpy tick(&w, &Ulvane::tickFinished); // and it stays so at the next tick
        QVERIFY(tick.wait(5000));
        QVERIFY2(want.match(state()).hasMatch(), qPrintable(state()));

        // One line in the free strip on the current position's row; cut to fit, whole in the
        // tool tip; the state itself shows.
        QCOMPARE(line->geometry(), QRect(360, 344, 289, 17));
        QCOMPARE(line->parentWidget(), &w);
        QVERIFY(!line->wordWrap());
        QCOMPARE(line->textFormat(), Qt::PlainText);
        QCOMPARE(line->toolTip(), state());
        QVERIFY(line->fontMetrics().horizontalAdvance(line->text()) <= line->width());
        // The text is either a beginning of the state or, once cut, a beginning plus one ellipsis
        // character: "COM1: position re…" without its last character must still start the state.
        QVERIFY2(state().startsWith(line->text()) ||
                     state().startsWith(line->text().chopped(1)), // the ellipsis
                 qPrintable(line->text()));
        // The first three words must survive the cut, such as "COM1: position read", since they
        // say what the state is.
        QVERIFY2(line->text().startsWith(state().section(QLatin1Char(' '), 0, 2)),
                 qPrintable(line->text()));
        const auto* cur = w.findChild<QLabel*>(QStringLiteral("txtCurLocation"));
        QVERIFY(!cur->geometry().intersects(line->geometry()));
        QVERIFY2(m_recorder->messages().isEmpty(), qPrintable(m_recorder->messages().join('|')));

        if (unplug) { // back again: read again
            if (viaGpsd) {
                // The same port is asked for again because the window's settings still hold the
                // mapping written at the start.
                QVERIFY(gpsd.start({receiver.slavePath()}, gpsd.port()));
            } else {
                QVERIFY(receiver.reopen());
                QVERIFY(receiver.linkAt(com1));
            }
            QTRY_VERIFY_WITH_TIMEOUT(state().startsWith(QLatin1String("COM1: position read")),
                                     10000);
            QTRY_COMPARE(cur->text(), QStringLiteral("Latitude: 45.48465, Longitude: -122.8618"));
        }
    }

private:
    // Simulate Location, picking the list's one site.
    static void simulate(Ulvane& w)
    {
        // The handler is set up before the click, because the click does not return until the
        // modal list has been closed.
        fixture::OnModal<> user([](QWidget* list) {
            auto* lb = list->findChild<QListWidget*>(QStringLiteral("lbLocations"));
            QVERIFY(lb && lb->count() > 0);
            lb->setCurrentRow(0);
            fixture::press(list, "pbUse");
        });
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("pbSimulate")), Qt::LeftButton);
        QVERIFY(Globals::SimulatedLocation);
    }
};

QTEST_MAIN(TestGpsState)
#include "tst_gpsstate.moc"
