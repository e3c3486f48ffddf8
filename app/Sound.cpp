#include "app/Sound.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

namespace ulvane {

namespace {

std::function<void(const QString&)>& handler()
{
    static std::function<void(const QString&)> fn;
    return fn;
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

    // One effect, made on first use and kept: a hung audio server can block its first call, so
    // nothing touches the audio stack before the first alert.
    static QSoundEffect* effect = [] {
        auto* e = new QSoundEffect(QCoreApplication::instance());
        e->setLoopCount(1);
        return e;
    }();
    const QUrl url = QUrl::fromLocalFile(QFileInfo(found).absoluteFilePath());
    if (effect->source() != url)
        effect->setSource(url);
    effect->play();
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

} // namespace ulvane
