// The alert from end to end: the real kelvo-service with its demo sites, the real gps-sim
// standing near one of them, and the program's main window (the same code the program runs)
// with only the message box and the sound recorded instead of shown and played.

#include "tests/e2e/E2eProcess.h"
#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/ModalBox.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/Seams.h"

#include "app/Ulvane.h"
#include "common/DateTime.h"
#include "service/Globals.h"
#include "windows/KelvoImage.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

// Starts the service and the GPS simulator once, then builds a fresh main window in each case and
// waits for the warning it raises. The window finds both processes through an ini file under
// XDG_CONFIG_HOME, which holds the service's origin and maps COM1 to the simulator's link. Warning
// texts and sound names arrive in m_shown and m_sounds through the callbacks from recorded(), so
// init() has to fill m_shown before a window exists. The cases share the processes and the
// Globals, so init() also puts back the logon, the lists and the position.
class TestE2eAlert final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    KelvoServiceProcess m_service;
    e2e::Child m_sim;
    QString m_origin;
    // The box callback dereferences this without a check, so a window must be gone before
    // cleanup() empties it; as a local of its case, it is.
    std::optional<fixture::ScopedMessages> m_shown; // one per case
    QStringList m_sounds;

    // The window's box and sound, recorded beside the libraries' messages.
    ulvane::alerts::AlertServices recorded()
    {
        ulvane::alerts::AlertServices services;
        services.messageBox = [this](const QString& text) { m_shown->texts << text; };
        services.sound = [this](const QString& file) { m_sounds << file; };
        return services;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString listen = QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort());
        QVERIFY(m_service.start(
            {"--listen", listen, "--db", m_dir.filePath("sites.sqlite"), "--demo"}));
        m_origin = m_service.origin();

        const QString link = m_dir.filePath("gps");
        // About 250 feet south of the demo's Old Mill Crossing.
        QVERIFY(m_sim.start(e2e::binary("gps-sim"), {"--at", "34.0365,-81.13267", "--link", link}));
        QVERIFY(!m_sim.waitForLine("/dev/").isEmpty());

        // The window runs in this process, so the variable has to be set here before the first one
        // is built.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toLocal8Bit());
        QDir(m_dir.path()).mkpath("config/Ulvane");
        QFile ini(m_dir.filePath("config/Ulvane/Ulvane.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The file is flushed when ini goes out of scope at the end of this function, before any
        // case builds a window.
        ini.write("[Service]\nOrigin=" + m_origin.toLatin1() +
                  "\n[Serial]\nCOM1=" + link.toLocal8Bit() + "\n");
    }
    void init()
    {
        Globals::LogonDone = 0;
        Globals::LocationList.reset();
        Globals::SimulatedLocation.reset();
        Globals::CurrentLatitude = Globals::CurrentLongitude = 0;
        m_shown.emplace();
        m_sounds.clear();
    }
    void cleanup() { m_shown.reset(); }

    void receiverNearASiteWarnsAndShowsItsPicture()
    {
        Ulvane w(recorded());
        w.show();
        // Attached before the box is ticked, so that a download cannot finish uncounted.
        QSignalSpy pictures(w.thePicture(), &KelvoImage::downloadFinished);
        w.findChild<QCheckBox*>("ckGPS")->setChecked(true);

        QTRY_COMPARE_WITH_TIMEOUT(m_shown->texts.size(), 1, 15000);
        // Only the two ends of the text are compared, because the number of feet between them
        // depends on the position received.
        QVERIFY2(m_shown->texts[0].startsWith("WARNING! You are within "),
                 qPrintable(m_shown->texts[0]));
        QVERIFY2(m_shown->texts[0].endsWith(" feet of a Level crossing site."),
                 qPrintable(m_shown->texts[0]));
        QCOMPARE(m_sounds, QStringList{"handgun.wav"});
        QCOMPARE(w.findChild<QLabel*>("txtTitle")->text(), QStringLiteral("Old Mill Crossing"));

        QTRY_COMPARE_WITH_TIMEOUT(pictures.size(), 1, 10000);
        QCOMPARE(pictures[0][0].toBool(), true);
        QVERIFY(!w.thePicture()->findChild<QLabel*>("xx")->pixmap().isNull());

        // The same site, still near: quiet for the rest of the hour.
        QTest::qWait(4500);
        QCOMPARE(m_shown->texts.size(), 1);
    }

    void simulatingASiteWarnsAtTheNextTick()
    {
        Ulvane w(recorded());
        w.show();
        // The click below returns only once the list has been closed, so the handler that picks
        // the site must be in place first.
        fixture::OnModal<> user([](QWidget* list) {
            auto* lb = list->findChild<QListWidget*>("lbLocations");
            QVERIFY(lb);
            const auto found = lb->findItems("Cedar Hollow Bend", Qt::MatchStartsWith);
            QVERIFY(!found.isEmpty());
            lb->setCurrentItem(found[0]);
            fixture::press(list, "pbUse");
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QVERIFY(Globals::SimulatedLocation);
        QCOMPARE(Globals::SimulatedLocation->Title(), QStringLiteral("Cedar Hollow Bend"));

        // ckGPS is never ticked in this case, so the warning must name the simulated site and not
        // the one the receiver stands by.
        QTRY_COMPARE_WITH_TIMEOUT(m_shown->texts.size(), 1, 10000);
        QVERIFY2(m_shown->texts[0].endsWith(" feet of a Blind curve site."),
                 qPrintable(m_shown->texts[0]));
        QCOMPARE(w.findChild<QLabel*>("txtTitle")->text(), QStringLiteral("Cedar Hollow Bend"));
    }
};

QTEST_MAIN(TestE2eAlert)
#include "tst_e2e_alert.moc"
