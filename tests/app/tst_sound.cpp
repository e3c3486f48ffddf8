/*
 * Checks which places are searched for a sound file and in what order, then asks for a sound with
 * the file missing and with it present. The cases work on state of the whole process, the
 * XDG_DATA_DIRS variable and the current directory, so each sets what it needs before the call.
 */
#include "app/Sound.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSound final : public QObject
{
    Q_OBJECT
private slots:
    void searchOrder()
    {
        qputenv("XDG_DATA_DIRS", "/opt/a/share:/opt/b/share");
        const QStringList paths = ulvane::SoundSearchPaths(QStringLiteral("handgun.wav"));
        QCOMPARE(paths, (QStringList{
                            QDir::current().filePath("handgun.wav"),
                            QDir(QCoreApplication::applicationDirPath()).filePath("handgun.wav"),
                            "/opt/a/share/ulvane/handgun.wav",
                            "/opt/b/share/ulvane/handgun.wav",
                        }));
        qunsetenv("XDG_DATA_DIRS");
        // With the variable unset, the two default data directories apply. mid(2) skips the
        // current directory and the program's own, which the first comparison covers.
        QCOMPARE(ulvane::SoundSearchPaths("x.wav").mid(2),
                 (QStringList{"/usr/local/share/ulvane/x.wav", "/usr/share/ulvane/x.wav"}));
    }

    // Whether or not an audio device is there, playing returns at once and says nothing.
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
        // Names a directory that does not exist, so no installed copy can stand in for the file in
        // the current directory.
        qputenv("XDG_DATA_DIRS", dir.filePath("none").toLocal8Bit());
        QElapsedTimer clock;
        clock.start();
        ulvane::PlaySound(QStringLiteral("alert-test.wav"));
        ulvane::PlaySound(QStringLiteral("alert-test.wav")); // the effect is made once and reused
        // Runs the event loop so that work queued by the two calls gets its turn. The time logged
        // below includes these 200 ms.
        QTest::qWait(200);
        QDir::setCurrent(old);
        qunsetenv("XDG_DATA_DIRS");
        qInfo() << "returned after" << clock.elapsed() << "ms";
    }
};

QTEST_MAIN(TestSound)
#include "tst_sound.moc"
