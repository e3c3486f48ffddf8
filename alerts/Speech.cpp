#include "alerts/Speech.h"

#include "common/NumberText.h"

#include <QCoreApplication>
#include <QTextToSpeech>
#include <QTimer>

#include <utility>

namespace ulvane::alerts {

namespace {

constexpr qsizetype MaxKindLength = 200; // a kind of site is a few words; 100 KB is not
// Warnings waiting beyond this many are old news: the oldest waiting is dropped.
constexpr qsizetype MaxWaiting = 4;
// A text neither spoken to its end nor failed by then is taken as an engine that hangs: a spoken
// warning takes well under a second per ten characters.
constexpr int StallBaseMs = 15000;
constexpr int StallPerCharacterMs = 150;

QString speakable(const QString& text)
{
    // Cut before the clean-up, so a huge text costs no more than 200 characters of work. Control
    // characters become spaces and simplified() then merges runs of them: "Level\r\ncrossing" is
    // spoken as "Level crossing".
    QString out = text.left(MaxKindLength);
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    return out.simplified();
}

} // namespace

QString SpokenWarning(const QString& kind, int distanceFeet, settings::Units units)
{
    if (units == settings::Units::Metres) {
        const int metres = MetresFromFeet(distanceFeet);
        return kind.isEmpty()
                   ? QCoreApplication::translate(
                         "ulvane::alerts::SpeechEngine",
                         "Ondari Weapons of Mass Destruction site, %n metres.", nullptr, metres)
                   : QCoreApplication::translate("ulvane::alerts::SpeechEngine",
                                                 "%1 site, %n metres.", nullptr, metres)
                         .arg(speakable(kind));
    }
    return kind.isEmpty()
               ? QCoreApplication::translate("ulvane::alerts::SpeechEngine",
                                             "Ondari Weapons of Mass Destruction site, %n feet.",
                                             nullptr, distanceFeet)
               : QCoreApplication::translate("ulvane::alerts::SpeechEngine", "%1 site, %n feet.",
                                             nullptr, distanceFeet)
                     .arg(speakable(kind));
}

// The engine and everything it does, on the speaker's thread. One text at a time: the next is
// handed to the engine only once it is ready again.
class SpeechWorker final : public QObject
{
    Q_OBJECT
public:
    explicit SpeechWorker(QStringList engines) : m_engines(std::move(engines))
    {
        m_stall->setSingleShot(true);
        connect(m_stall, &QTimer::timeout, this, &SpeechWorker::stalled);
    }

    void say(const QString& text)
    {
        if (text.trimmed().isEmpty())
            return; // nothing to say, and an engine says nothing of it either: no end to wait for
        if (m_stuck) {
            emit asked({});
            emit spoken(text, false);
            return;
        }
        if (m_waiting.size() >= MaxWaiting)
            m_waiting.removeFirst();
        m_waiting << text;
        next();
    }

signals:
    void asked(const QString& engine);
    void spoken(const QString& text, bool ok);

private:
    void next()
    {
        if (m_speaking || m_waiting.isEmpty())
            return;
        if (!m_speech)
            m_speech = makeEngine();
        if (!m_speech) {
            const QString text = m_waiting.takeFirst();
            // A text is told as asked once: its second try, on a new engine, was asked already.
            if (!std::exchange(m_retried, false))
                emit asked({});
            logFailure(QStringLiteral("no speech engine could be started"));
            emit spoken(text, false);
            QTimer::singleShot(0, this, &SpeechWorker::next);
            return;
        }
        m_current = m_waiting.takeFirst();
        m_speaking = true;
        m_busy = false;
        m_stall->start(StallBaseMs + StallPerCharacterMs * int(m_current.size()));
        const QString name = m_speech->engine(); // the engine may fail, and go, inside say
        const bool again = m_retried;
        m_speech->say(m_current);
        if (!again)
            emit asked(name);
    }

    void stateChanged(QTextToSpeech::State state)
    {
        if (!m_speaking)
            return;
        switch (state) {
        case QTextToSpeech::Speaking:
        case QTextToSpeech::Paused:
            m_busy = true;
            break;
        case QTextToSpeech::Ready:
            if (m_busy) // a Ready before the text began is the engine's own, not the text's end
                done(true);
            break;
        case QTextToSpeech::Error:
            failed(m_speech ? m_speech->errorString() : QString());
            break;
        }
    }

    void done(bool ok)
    {
        m_stall->stop();
        m_speaking = false;
        m_retried = false;
        if (ok)
            m_failureLogged = false; // speaking works again: a new failure is worth a line
        emit spoken(std::exchange(m_current, {}), ok);
        // Queued: the engine finishes its own handling of the state it has just told.
        QTimer::singleShot(0, this, &SpeechWorker::next);
    }

    // The engine is in its error state: never asked again. The text is tried once more on a new
    // engine, then given up.
    void failed(const QString& reason)
    {
        if (!m_speaking)
            return;
        QString name;
        if (m_speech) {
            name = m_speech->engine();
            m_speech->disconnect(this);
            m_speech->deleteLater();
            m_speech = nullptr;
        }
        logFailure(name.isEmpty() ? reason : name + QStringLiteral(": ") + reason);
        if (!m_retried) {
            m_stall->stop();
            m_retried = true;
            m_speaking = false;
            m_waiting.prepend(std::exchange(m_current, {}));
            QTimer::singleShot(0, this, &SpeechWorker::next);
            return;
        }
        done(false);
    }

    // An engine that neither finishes nor fails is caught in an audio stack that hangs, or one
    // whose server has gone: a new engine would wait on the same stack (and Qt's Flite plugin
    // crashes when made on one whose server has gone). Speech ends for the run.
    void stalled()
    {
        if (!m_speaking)
            return;
        m_stuck = true;
        logFailure(m_speech->engine() + QStringLiteral(": the engine did not finish a text in "
                                                       "time; no more warnings are spoken"));
        m_speech->disconnect(this); // left as it is: it may be caught in a call
        done(false);
        // Each text that waited is answered as one given up, as a text said after this will be.
        for (const QString& text : std::exchange(m_waiting, {})) {
            emit asked({});
            emit spoken(text, false);
        }
    }

    // Once until a text is spoken again, not at every warning.
    void logFailure(const QString& reason)
    {
        if (m_failureLogged)
            return;
        m_failureLogged = true;
        qWarning("ulvane: the warning could not be spoken (%s); not logged again until a warning "
                 "is spoken",
                 qPrintable(reason.isEmpty() ? QStringLiteral("unknown error") : reason));
    }

    // speech-dispatcher where its daemon can be reached, else Flite, else whatever is there.
    QTextToSpeech* makeEngine()
    {
        const QStringList available = QTextToSpeech::availableEngines();
        QTextToSpeech* speech = nullptr;
        for (const QString& name : m_engines) {
            if (!available.contains(name))
                continue;
            speech = usable(new QTextToSpeech(name, this));
            if (speech)
                break;
        }
        if (!speech && m_engines == SpeechEngine::DefaultEngines() && !available.isEmpty())
            speech = usable(new QTextToSpeech(this));
        if (speech)
            connect(speech, &QTextToSpeech::stateChanged, this, &SpeechWorker::stateChanged);
        return speech;
    }

    static QTextToSpeech* usable(QTextToSpeech* speech)
    {
        if (speech->state() != QTextToSpeech::Error)
            return speech;
        delete speech;
        return nullptr;
    }

    QStringList m_engines;
    QTextToSpeech* m_speech = nullptr;
    QStringList m_waiting;
    QString m_current;
    bool m_speaking = false; // m_current is with the engine
    bool m_busy = false;     // the engine has begun on m_current
    bool m_retried = false;  // m_current failed once already
    bool m_failureLogged = false;
    bool m_stuck = false;               // the engine hung: nothing more is spoken
    QTimer* m_stall = new QTimer(this); // a child, so it moves to the thread with the worker
};

QStringList SpeechEngine::DefaultEngines()
{
    return {QStringLiteral("speechd"), QStringLiteral("flite")};
}

SpeechEngine::SpeechEngine(QStringList engines, QObject* parent)
    : QObject(parent), m_engines(std::move(engines)), m_thread(QStringLiteral("ulvane-speech"))
{
}

SpeechEngine::~SpeechEngine() = default;

void SpeechEngine::Say(const QString& text)
{
    if (!m_thread.started()) {
        m_worker = new SpeechWorker(m_engines);
        connect(m_worker, &SpeechWorker::asked, this, &SpeechEngine::asked);
        connect(m_worker, &SpeechWorker::spoken, this, &SpeechEngine::spoken);
        m_thread.start(m_worker);
    }
    SpeechWorker* worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker, text] { worker->say(text); });
}

} // namespace ulvane::alerts

#include "Speech.moc"
