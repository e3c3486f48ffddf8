// The alert sound: where a file is looked for, and that playing returns at once and loads the
// sound module (and with it the audio stack) only when a sound is found to play.

#include "alerts/Sound.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using ulvane::alerts::AlertSound;

namespace {

bool moduleLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/ulvane-sound.so");
}

} // namespace

class TestSound final : public QObject
{
    Q_OBJECT
private slots:
    void searchOrder()
    {
        qputenv("XDG_DATA_DIRS", "/opt/a/share:/opt/b/share");
        const QStringList paths = AlertSound::SearchPaths(QStringLiteral("handgun.wav"));
        QCOMPARE(paths, (QStringList{
                            QDir::current().filePath("handgun.wav"),
                            QDir(QCoreApplication::applicationDirPath()).filePath("handgun.wav"),
                            "/opt/a/share/ulvane/handgun.wav",
                            "/opt/b/share/ulvane/handgun.wav",
                        }));
        qunsetenv("XDG_DATA_DIRS");
        QCOMPARE(AlertSound::SearchPaths("x.wav").mid(2),
                 (QStringList{"/usr/local/share/ulvane/x.wav", "/usr/share/ulvane/x.wav"}));
    }

    // Whether or not an audio device is there, playing returns at once and says nothing; the
    // module comes in on the sound thread at the first sound that is there to play. The rows
    // run in this order: the module, once loaded, stays for the rest of the run.
    void playsInTheBackgroundOrNotAtAll_data()
    {
        QTest::addColumn<bool>("fileThere");
        QTest::newRow("missing file") << false;
        QTest::newRow("file in the current directory") << true;
    }
    void playsInTheBackgroundOrNotAtAll()
    {
        QFETCH(bool, fileThere);
        QTemporaryDir dir;
        const QString old = QDir::currentPath();
        QDir::setCurrent(dir.path());
        if (fileThere)
            QVERIFY(
                QFile::copy(qEnvironmentVariable("ULVANE_SOURCE_DIR") + "/resources/handgun.wav",
                            dir.filePath("alert-test.wav")));
        qputenv("XDG_DATA_DIRS", dir.filePath("none").toLocal8Bit());
        QVERIFY(!moduleLoaded());
        {
            AlertSound sound;
            QSignalSpy asked(&sound, &AlertSound::asked);
            QElapsedTimer clock;
            clock.start();
            sound.Play(QStringLiteral("alert-test.wav"));
            sound.Play(QStringLiteral("alert-test.wav")); // the player is made once and reused
            qInfo() << "returned after" << clock.elapsed() << "ms";
            QCOMPARE(asked.size(), 0); // before the module was even looked for
            if (fileThere) {
                QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 30000);
                QCOMPARE(asked[0][0].toBool(), true); // the module was found beside the tests
                QVERIFY(moduleLoaded());
            } else {
                QTest::qWait(200);
                QCOMPARE(asked.size(), 0);
                QVERIFY(!moduleLoaded());
            }
        }
        QDir::setCurrent(old);
        qunsetenv("XDG_DATA_DIRS");
    }
};

QTEST_MAIN(TestSound)
#include "tst_sound.moc"
