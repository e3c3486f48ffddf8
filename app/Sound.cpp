#include "app/Sound.h"

#include "app/SoundPlayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ulvane {

namespace {

std::function<void(const QString&)>& handler()
{
    static std::function<void(const QString&)> fn;
    return fn;
}

// The player lives on a thread of its own: a hung audio server blocks the first use of the
// audio stack for about 30 s (and every later attempt to reconnect), and nothing of the alert
// may wait on that. The thread loads the sound module and makes the player at the first
// request and keeps them; without the module the program stays silent.
class SoundWorker final : public QObject
{
public:
    // Given on the program's thread, before the sound thread starts.
    explicit SoundWorker(const QString& modulePath) : m_modulePath(modulePath) {}

    void play(const QUrl& url)
    {
        if (!m_player && !m_tried) {
            m_tried = true;
            QLibrary module(m_modulePath);
            if (auto make =
                    reinterpret_cast<MakeSoundPlayer>(module.resolve(MakeSoundPlayerSymbol)))
                m_player.reset(make()); // the module stays loaded for the rest of the run
        }
        if (m_player)
            m_player->play(url);
    }
    // On the sound thread, as it ends: the player goes where it was made.
    void release() { m_player.reset(); }

private:
    const QString m_modulePath;
    std::unique_ptr<SoundPlayer> m_player;
    bool m_tried = false;
};

struct SoundThread
{
    QThread thread;
    SoundWorker worker{
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral(ULVANE_SOUND_MODULE_FROM_BIN "/ulvane-sound.so"))};
};

SoundThread* soundThread = nullptr;
bool soundStopped = false;
// Set when the thread did not end at the application's end: a hung audio stack holds it.
bool soundHeld = false;

// At the application's end. A thread held by a hung audio server is left to end with the
// process rather than waited for.
void stopSoundThread()
{
    if (!soundThread)
        return;
    soundStopped = true;
    soundThread->thread.quit();
    if (soundThread->thread.wait(QDeadlineTimer(1000))) {
        delete soundThread;
        soundThread = nullptr;
    } else {
        soundHeld = true;
    }
}

SoundWorker* worker()
{
    if (!soundThread && !soundStopped && QCoreApplication::instance()) {
        soundThread = new SoundThread;
        soundThread->thread.setObjectName(QStringLiteral("ulvane-sound"));
        soundThread->worker.moveToThread(&soundThread->thread);
        QObject::connect(&soundThread->thread, &QThread::finished, &soundThread->worker,
                         &SoundWorker::release, Qt::DirectConnection);
        soundThread->thread.start();
        qAddPostRoutine(stopSoundThread);
    }
    return soundThread && !soundStopped ? &soundThread->worker : nullptr;
}

void playFile(const QString& fileName)
{
    QString found;
    for (const QString& candidate : SoundSearchPaths(fileName)) {
        if (QFileInfo(candidate).isFile()) {
            found = candidate;
            break;
        }
    }
    if (found.isEmpty())
        return; // no sound, and no message either

    SoundWorker* player = worker();
    if (!player)
        return;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(found).absoluteFilePath());
    QMetaObject::invokeMethod(
        player, [player, url] { player->play(url); }, Qt::QueuedConnection);
}

} // namespace

QStringList SoundSearchPaths(const QString& fileName)
{
    QStringList paths;
    paths << QDir::current().filePath(fileName);
    if (QCoreApplication::instance())
        paths << QDir(QCoreApplication::applicationDirPath()).filePath(fileName);
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        paths << QDir(dir).filePath(QStringLiteral("ulvane/") + fileName);
    return paths;
}

void PlaySound(const QString& fileName)
{
    if (handler()) {
        handler()(fileName);
        return;
    }
    playFile(fileName);
}

void SetSoundHandler(std::function<void(const QString&)> h)
{
    handler() = std::move(h);
}

void ExitProgram(int code)
{
    if (soundHeld) {
        // The audio library's exit handlers wait on the lock the held thread has: end without
        // them (nothing of the program's own is left to write).
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

} // namespace ulvane
