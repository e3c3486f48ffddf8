// The spoken warning: through the window's speech service, what is asked for and when (after the
// labels, beside the box, only when Alerts/Speak says so); the real Qt TextToSpeech engine made
// and asked once on a machine without audio: no hang, no crash; and an engine that cannot be had
// logged once, not at every warning.

#include "alerts/Speech.h"
#include "service/Globals.h"
#include "tests/alerts/AlertsFixture.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <optional>

using namespace ulvane::alerts;

class TestSpeech final : public QObject
{
    Q_OBJECT
    fixture::AlertingService m_service;
    std::optional<fixture::Recorder> m_recorder; // one per case

private slots:
    void initTestCase() { QVERIFY(m_service.start()); }
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
    }
    void cleanup() { m_recorder.reset(); }

    void spokenWhenSwitchedOn_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QByteArray>("devkeys");
        QTest::addColumn<QStringList>("spoken");
        const QStringList crossing{"Level crossing site, 400 feet."};
        QTest::newRow("not set") << QByteArray() << QByteArray("Level crossing") << QStringList();
        QTest::newRow("false") << QByteArray("Speak=false\n") << QByteArray("Level crossing")
                               << QStringList();
        QTest::newRow("something else")
            << QByteArray("Speak=loud\n") << QByteArray("Level crossing") << QStringList();
        QTest::newRow("true") << QByteArray("Speak=true\n") << QByteArray("Level crossing")
                              << crossing;
        QTest::newRow("yes") << QByteArray("Speak=Yes\n") << QByteArray("Level crossing")
                             << crossing;
        QTest::newRow("1") << QByteArray("Speak=1\n") << QByteArray("Level crossing") << crossing;
        QTest::newRow("no kind") << QByteArray("Speak=true\n") << QByteArray()
                                 << QStringList{
                                        "Ondari Weapons of Mass Destruction site, 400 feet."};
        QTest::newRow("markup and controls")
            << QByteArray("Speak=true\n") << QByteArray("&lt;b&gt;Chem&lt;/b&gt;&#xA;&#x9;ical")
            << QStringList{"<b>Chem</b> ical site, 400 feet."};
        QTest::newRow("100 KB kind") << QByteArray("Speak=true\n") << QByteArray(100 * 1024, 'x')
                                     << QStringList{QString(200, 'x') + " site, 400 feet."};
    }
    void spokenWhenSwitchedOn()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QByteArray, devkeys);
        QFETCH(QStringList, spoken);
        m_service.settings("[Alerts]\nNotify=never\n" + setting);
        m_service.answerSite(31, 400, devkeys, "Old Mill");
        QStringList asked;
        QString titleWhenAsked;
        int messagesWhenAsked = -1;
        Ulvane* window = nullptr;
        AlertServices services = m_recorder->services();
        services.speech = [&](const QString& text) {
            asked << text;
            titleWhenAsked = window->findChild<QLabel*>("txtTitle")->text();
            messagesWhenAsked = int(m_recorder->messages().size());
        };
        Ulvane w(services);
        window = &w;
        fixture::alertAt(w);
        QCOMPARE(asked, spoken);
        QCOMPARE(m_recorder->messages().size(), 1); // the box comes either way
        if (!spoken.isEmpty()) {
            QCOMPARE(titleWhenAsked, QStringLiteral("Old Mill")); // never before the labels
            QCOMPARE(messagesWhenAsked, 0); // asked as the box goes up, not once it is closed
        }
    }

    void realEngineSpeaksOnceWithoutAudio()
    {
        SpeechEngine engine;
        QSignalSpy asked(&engine, &SpeechEngine::asked);
        engine.Say(QStringLiteral("Level crossing site, 400 feet."));
        QCOMPARE(asked.size(), 0); // returned before the engine was even made
        QVERIFY(asked.wait(30000));
        qInfo("engine: \"%s\"", qPrintable(asked[0][0].toString()));
        engine.Say(QStringLiteral("Blind curve site, 90 feet."));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 30000);
    }

    // No engine to be had: each warning is given up, and the failure is one line on stderr for
    // the run, not one per alert.
    void failureLoggedOnceNotPerAlert()
    {
        static std::atomic<int> logged{0};
        static QtMessageHandler previous = nullptr;
        logged = 0;
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (message.contains(QLatin1String("could not be spoken")))
                    ++logged;
                previous(type, context, message);
            });
        {
            SpeechEngine engine({QStringLiteral("no-such-engine")});
            QSignalSpy spoken(&engine, &SpeechEngine::spoken);
            QSignalSpy asked(&engine, &SpeechEngine::asked);
            for (const char* text : {"Chemical site, 250 feet.", "School site, 90 feet.",
                                     "Blind curve site, 400 feet."})
                engine.Say(QLatin1String(text));
            QTRY_COMPARE_WITH_TIMEOUT(spoken.size(), 3, 30000);
            for (const auto& outcome : spoken)
                QCOMPARE(outcome[1].toBool(), false);
            QCOMPARE(spoken[2][0].toString(), QStringLiteral("Blind curve site, 400 feet."));
            QCOMPARE(asked.size(), 3);
            QCOMPARE(asked[0][0].toString(), QString());
        }
        qInstallMessageHandler(previous);
        QCOMPARE(logged.load(), 1);
    }

    void realEngineBesideTheBox()
    {
        m_service.settings("[Alerts]\nNotify=never\nSpeak=true\n");
        m_service.answerSite(32, 250, "Chemical");
        {
            Ulvane w(m_recorder->services());
            fixture::alertAt(w);
            QCOMPARE(m_recorder->messages().size(), 1);
        } // and the window goes without waiting on the engine
    }
};

QTEST_MAIN(TestSpeech)
#include "tst_speech.moc"
