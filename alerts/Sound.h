#pragma once
// The alert sound, on a thread of its own: silent (no error, no default sound) when the file,
// the sound module or the audio device is missing, and no call waits on the audio stack. The
// thread loads the sound module (ulvane-sound.so, see SoundPlayer.h) at the first sound, so
// nothing before the first alert loads the audio libraries.

#include "alerts/WorkerThread.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace ulvane::alerts {

class SoundWorker;

class AlertSound final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AlertSound)
public:
    explicit AlertSound(QObject* parent = nullptr);
    ~AlertSound() override;

    /// Plays a bare file name, looked for in SearchPaths' order; returns at once.
    void Play(const QString& fileName);

    /// The places a bare file name is looked for, in order: the current directory, beside the
    /// executable, then in ulvane/ under each of $XDG_DATA_DIRS (default
    /// /usr/local/share:/usr/share).
    static QStringList SearchPaths(const QString& fileName);

signals:
    /// The sound thread took a found file: with the module's player, or without one (silent).
    /// Delivered on this object's thread.
    void asked(bool withPlayer);

private:
    WorkerThread m_thread; // a hung audio server holds the player's first call for about 30 s
    SoundWorker* m_worker = nullptr; // lives on m_thread
};

} // namespace ulvane::alerts
