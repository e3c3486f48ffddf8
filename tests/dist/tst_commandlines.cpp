// The three programs' own command lines, as the build made them: one version for all, a help
// text that lists it, and a clear refusal of what they do not take, all without a display.

#include "tests/support/KelvoServiceProcess.h"

#include <QTest>

class TestCommandLines : public QObject
{
    Q_OBJECT

private slots:
    // No display at all: these answers must not need one. The stray argument reaches Qt, which
    // the test environment gives a platform that needs none.
    void initTestCase()
    {
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
    }

    void answersWithoutStarting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");

        const QByteArray version = QByteArrayLiteral(ULVANE_TEST_VERSION);
        for (const char* program : {"ulvane", "gps-sim", "kelvo-service"}) {
            const QString name = QString::fromLatin1(program);
            QTest::addRow("%s --version", program)
                << name << QStringList{QStringLiteral("--version")} << 0
                << QByteArray(program) + ' ' + version + '\n'
                << QByteArray();
            QTest::addRow("%s --help", program) << name << QStringList{QStringLiteral("--help")}
                                                << 0 << QByteArray("--version") << QByteArray();
            QTest::addRow("%s with an unknown option", program)
                << name << QStringList{QStringLiteral("--no-such-option")} << 2 << QByteArray()
                << QByteArray("--no-such-option");
        }
        // Qt's own options stay Qt's: they are listed, and the program still answers --version.
        QTest::newRow("ulvane --help names Qt's options")
            << QStringLiteral("ulvane") << QStringList{QStringLiteral("--help")} << 0
            << QByteArray("-platform") << QByteArray();
        QTest::newRow("ulvane -platform offscreen --version")
            << QStringLiteral("ulvane")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                           QStringLiteral("--version")}
            << 0 << QByteArray("ulvane " ULVANE_TEST_VERSION) << QByteArray();
        QTest::newRow("ulvane with a stray argument")
            << QStringLiteral("ulvane") << QStringList{QStringLiteral("stray")} << 2 << QByteArray()
            << QByteArray("unknown argument \"stray\"");
    }

    void answersWithoutStarting()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);

        const auto ended = KelvoServiceProcess::run(
            args, 20000, {}, qEnvironmentVariable("ULVANE_BIN_DIR") + u'/' + program);
        QVERIFY2(ended.finished, qPrintable(program + " did not end"));
        QCOMPARE(ended.exitCode, exitCode);
        const QByteArray said = ended.out.toUtf8();
        const QByteArray complained = ended.err.toUtf8();
        if (out.endsWith('\n'))
            QCOMPARE(said, out);
        else
            QVERIFY2(said.contains(out), said.constData());
        QVERIFY2(complained.contains(err), complained.constData());
    }
};

QTEST_GUILESS_MAIN(TestCommandLines)
#include "tst_commandlines.moc"
