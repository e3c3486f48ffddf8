#include "alerts/Speech.h"

#include <QTextToSpeech>

namespace ulvane::alerts {

namespace {

constexpr qsizetype MaxKindLength = 200; // a kind of site is a few words; 100 KB is not

QString speakable(const QString& text)
{
    QString out = text.left(MaxKindLength);
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    return out.simplified();
}

} // namespace

QString SpokenWarning(const QString& kind, int distanceFeet)
{
    const QString what =
        kind.isEmpty() ? QStringLiteral("Ondari Weapons of Mass Destruction") : speakable(kind);
    return what + QStringLiteral(" site, ") + QString::number(distanceFeet) +
           QStringLiteral(" feet.");
}

// The engine and everything it does, on the speaker's thread.
class SpeechWorker final : public QObject
{
    Q_OBJECT
public:
    void say(const QString& text)
    {
        if (!m_tried) {
            m_tried = true;
            m_speech = makeEngine();
        }
        if (!m_speech) {
            emit asked({});
            return;
        }
        m_speech->say(text);
        emit asked(m_speech->engine());
    }

signals:
    void asked(const QString& engine);

private:
    // speech-dispatcher where its daemon can be reached, else Flite, else whatever is there.
    QTextToSpeech* makeEngine()
    {
        const QStringList engines = QTextToSpeech::availableEngines();
        for (const char* name : {"speechd", "flite"}) {
            if (!engines.contains(QLatin1String(name)))
                continue;
            auto* speech = new QTextToSpeech(QLatin1String(name), this);
            if (speech->state() != QTextToSpeech::Error)
                return speech;
            delete speech;
        }
        if (engines.isEmpty())
            return nullptr;
        auto* speech = new QTextToSpeech(this);
        if (speech->state() != QTextToSpeech::Error)
            return speech;
        delete speech;
        return nullptr;
    }

    bool m_tried = false;
    QTextToSpeech* m_speech = nullptr;
};

SpeechEngine::SpeechEngine(QObject* parent)
    : QObject(parent), m_thread(QStringLiteral("ulvane-speech"))
{
}

SpeechEngine::~SpeechEngine() = default;

void SpeechEngine::Say(const QString& text)
{
    if (!m_thread.started()) {
        m_worker = new SpeechWorker;
        connect(m_worker, &SpeechWorker::asked, this, &SpeechEngine::asked);
        m_thread.start(m_worker);
    }
    SpeechWorker* worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker, text] { worker->say(text); });
}

} // namespace ulvane::alerts

#include "Speech.moc"
