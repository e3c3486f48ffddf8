#pragma once
// The spoken warning, through Qt TextToSpeech (speech-dispatcher where it runs, else Flite)
// on a thread of its own: speaking never holds anything up, and a missing engine or audio
// device is silent but for one line on stderr.
//
// Warnings are spoken one after another, each to its end: a new text waits for the engine to be
// ready again instead of cutting short the one being spoken (which loses it, and can leave the
// engine in its error state). An engine in its error state is made anew, and the text tried
// once more; one that neither finishes a text nor fails in time ends speech for the run.

#include "alerts/WorkerThread.h"
#include "common/Settings.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace ulvane::alerts {

/// "Level crossing site, 400 feet."; an empty kind is the Ondari site of the warning box. With
/// metres, the distance as the box shows it ("Level crossing site, 122 metres.").
QString SpokenWarning(const QString& kind, int distanceFeet,
                      settings::Units units = settings::Units::Feet);

class SpeechWorker;

/// The real speaker: the engine is made on its thread at the first Say.
class SpeechEngine final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SpeechEngine)
public:
    /// The engines tried in this order; then whatever Qt offers by default.
    static QStringList DefaultEngines();

    explicit SpeechEngine(QStringList engines = DefaultEngines(), QObject* parent = nullptr);
    ~SpeechEngine() override;

    /// Speaks the text once what was asked before it has been spoken (an empty text is nothing
    /// to say); returns at once.
    void Say(const QString& text);

signals:
    /// The engine took the text (engine's name) or could not (an empty name), delivered on
    /// this object's thread.
    void asked(const QString& engine);
    /// A text has been spoken to its end (ok), or given up (not ok), on this object's thread.
    void spoken(const QString& text, bool ok);

private:
    QStringList m_engines;
    WorkerThread m_thread; // an audio server that hangs can hold the engine for half a minute
    SpeechWorker* m_worker = nullptr; // lives on m_thread
};

} // namespace ulvane::alerts
