#pragma once
// The spoken warning, through Qt TextToSpeech (speech-dispatcher where it runs, else Flite)
// on a thread of its own: speaking never holds anything up, and a missing engine or audio
// device is silent.

#include "alerts/WorkerThread.h"

#include <QObject>
#include <QString>

namespace ulvane::alerts {

/// "Level crossing site, 400 feet."; an empty kind is the Ondari site of the warning box.
QString SpokenWarning(const QString& kind, int distanceFeet);

class SpeechWorker;

/// The real speaker: the engine is made on its thread at the first Say.
class SpeechEngine final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SpeechEngine)
public:
    explicit SpeechEngine(QObject* parent = nullptr);
    ~SpeechEngine() override;

    /// Speaks the text, cutting short what is still being spoken; returns at once.
    void Say(const QString& text);

signals:
    /// The engine took the text (engine's name) or could not (an empty name), delivered on
    /// this object's thread.
    void asked(const QString& engine);

private:
    WorkerThread m_thread; // an audio server that hangs can hold the engine for half a minute
    SpeechWorker* m_worker = nullptr; // lives on m_thread
};

} // namespace ulvane::alerts
