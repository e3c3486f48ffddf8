#include "alerts/Sound.h"

#include "alerts/SoundPlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QUrl>

#include <memory>

namespace ulvane::alerts {

// The player and the module it comes from, on the sound thread: made at the first request and
// kept; without the module the program stays silent. Deleted on that thread as it ends, so the
// player goes where it was made.
class SoundWorker final : public QObject
{
    Q_OBJECT
public:
    // Given on the program's thread, before the sound thread starts.
    explicit SoundWorker(QString modulePath) : m_modulePath(std::move(modulePath)) {}

    void play(const QUrl& url)
    {
        if (!m_tried) {
            m_tried = true;
            QLibrary module(m_modulePath);
            if (auto make =
                    reinterpret_cast<MakeSoundPlayer>(module.resolve(MakeSoundPlayerSymbol)))
                m_player.reset(make()); // the module stays loaded for the rest of the run
        }
        if (m_player)
            m_player->play(url);
        emit asked(m_player != nullptr);
    }

signals:
    void asked(bool withPlayer);

private:
    const QString m_modulePath;
    std::unique_ptr<SoundPlayer> m_player;
    bool m_tried = false;
};

AlertSound::AlertSound(QObject* parent) : QObject(parent), m_thread(QStringLiteral("ulvane-sound"))
{
}

AlertSound::~AlertSound() = default;

QStringList AlertSound::SearchPaths(const QString& fileName)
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

void AlertSound::Play(const QString& fileName)
{
    if (!QCoreApplication::instance())
        return; // the module is found beside the executable, which only the application knows
    QString found;
    for (const QString& candidate : SearchPaths(fileName)) {
        if (QFileInfo(candidate).isFile()) {
            found = candidate;
            break;
        }
    }
    if (found.isEmpty())
        return; // no sound, and no message either

    if (!m_thread.started()) {
        m_worker = new SoundWorker(
            QDir(QCoreApplication::applicationDirPath())
                .filePath(QStringLiteral(ULVANE_SOUND_MODULE_FROM_BIN "/ulvane-sound.so")));
        connect(m_worker, &SoundWorker::asked, this, &AlertSound::asked);
        m_thread.start(m_worker);
    }
    SoundWorker* worker = m_worker;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(found).absoluteFilePath());
    QMetaObject::invokeMethod(worker, [worker, url] { worker->play(url); });
}

} // namespace ulvane::alerts

#include "Sound.moc"
