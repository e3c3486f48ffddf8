// The spoken warning heard: the real Qt TextToSpeech engine (Flite) playing to a private
// PulseAudio null sink, recorded from its monitor. Alerts that come one after another are each
// spoken to their end, none cut short by the next.

#include "alerts/Speech.h"
#include "service/Globals.h"
#include "tests/alerts/AlertsFixture.h"
#include "tests/alerts/NullSink.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextToSpeech>

#include <atomic>

using namespace ulvane::alerts;

class TestSpeechAudio final : public QObject
{
    Q_OBJECT
    fixture::AlertingService m_service;
    fixture::NullSink m_sink;

private slots:
    void initTestCase()
    {
        const QString missing = fixture::NullSink::missingPrograms();
        if (!missing.isEmpty())
            QSKIP(qPrintable("needs " + missing + " (installed by the test command)"));
        QVERIFY(m_sink.start());
        // Before anything in this process touches audio: its audio stack connects once.
        qputenv("PULSE_SERVER", m_sink.server().toLocal8Bit());
        QVERIFY(m_service.start());
    }

    void everyAlertSpokenToItsEnd()
    {
        if (!QTextToSpeech::availableEngines().contains(QStringLiteral("flite")))
            QSKIP("needs Qt's Flite speech plugin (installed with the build's packages)");
        m_service.settings("[Alerts]\nNotify=never\nSpeak=true\n");
        SpeechEngine engine({QStringLiteral("flite")});
        struct Utterance
        {
            QString text;
            qsizetype from = -1;
            qsizetype to = -1;
            bool ok = false;
        };
        QList<Utterance> heard;
        // Each text's stretch of the recording: from the end of the one before (or the start) to
        // its own end, as the engine tells it.
        connect(&engine, &SpeechEngine::asked, this,
                [&](const QString& name) { QCOMPARE(name, QStringLiteral("flite")); });
        connect(&engine, &SpeechEngine::spoken, this, [&](const QString& text, bool ok) {
            const qsizetype from = heard.isEmpty() ? 0 : heard.last().to;
            heard.append(Utterance{text, from, m_sink.recorded(), ok});
        });
        QVERIFY(m_sink.record());

        fixture::Recorder recorder;
        AlertServices services = recorder.services();
        services.speech = [&engine](const QString& text) { engine.Say(text); };
        Ulvane w(services);
        const QList<QByteArray> kinds{"Level crossing", "Blind curve", "Chemical", "School"};
        for (int n = 0; n < kinds.size(); ++n) {
            m_service.answerSite(70 + n, 300 + n, kinds[n]);
            fixture::alertAt(w, 34.0365f + 0.0001f * float(n));
        }
        QCOMPARE(recorder.messages().size(), kinds.size()); // the boxes came one after another

        QTRY_VERIFY_WITH_TIMEOUT(heard.size() == kinds.size(), 60000);
        for (int n = 0; n < kinds.size(); ++n) {
            const Utterance& u = heard[n];
            QCOMPARE(u.text, QString::fromLatin1(kinds[n]) + " site, " + QString::number(300 + n) +
                                 " feet.");
            QVERIFY2(u.ok, qPrintable(u.text));
            // Each warning takes about two seconds to say, well over half of it loud.
            const int loud = m_sink.loudMs(u.from, u.to);
            qInfo("%s: %d ms loud of %d ms", qPrintable(u.text), loud, int((u.to - u.from) / 32));
            QVERIFY2(loud >= 1000,
                     qPrintable(QStringLiteral("%1: %2 ms loud").arg(u.text).arg(loud)));
        }
    }

    // The audio server gone while a warning is spoken (last here: this process's audio stack
    // does not reach another): the engine stops answering, the warnings still waiting are given
    // up, and that is one line on stderr, not one per warning; nothing hangs or crashes.
    void audioServerGoneIsLoggedOnce()
    {
        if (!QTextToSpeech::availableEngines().contains(QStringLiteral("flite")))
            QSKIP("needs Qt's Flite speech plugin (installed with the build's packages)");
        static std::atomic<int> logged{0};
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (message.contains(QLatin1String("could not be spoken")))
                    ++logged;
                previous(type, context, message);
            });
        {
            SpeechEngine engine({QStringLiteral("flite")});
            QSignalSpy asked(&engine, &SpeechEngine::asked);
            QSignalSpy spoken(&engine, &SpeechEngine::spoken);
            const QStringList texts{"Level crossing site, 300 feet.", "Blind curve site, 90 feet.",
                                    "Chemical site, 250 feet.", "School site, 120 feet."};
            for (const QString& text : texts)
                engine.Say(text);
            QVERIFY(asked.wait(10000));
            QTest::qWait(500);
            m_sink.stopServer();
            QTRY_COMPARE_WITH_TIMEOUT(spoken.size(), texts.size(), 90000);
            for (int n = 0; n < texts.size(); ++n)
                QCOMPARE(spoken[n][0].toString(), texts[n]);
            QVERIFY(!spoken.last()[1].toBool());
        }
        qInstallMessageHandler(previous);
        QCOMPARE(logged.load(), 1);
    }
};

QTEST_MAIN(TestSpeechAudio)
#include "tst_speechaudio.moc"
