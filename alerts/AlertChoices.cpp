/*
 * Loads and saves the user's alert choices as a small INI file, and answers whether a kind is
 * muted or new. Reading leaves missing keys at their defaults. Writing builds the text with
 * QSettings in a scratch folder, then copies the bytes through QSaveFile.
 */
#include "alerts/AlertChoices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

namespace ulvane::alerts {

namespace {

const QString RuleKey = QStringLiteral("Alerts/Rule");
const QString SeenKey = QStringLiteral("Kinds/Seen");
const QString MutedKey = QStringLiteral("Kinds/Muted");

QStringList listValue(const QSettings& file, const QString& key)
{
    const QVariant v = file.value(key);
    if (!v.isValid())
        return {};
    // A single kind without a comma is read back as a plain string, which toStringList turns into
    // a list of one.
    QStringList list = v.toStringList();
    list.removeAll(QString());
    list.removeDuplicates();
    return list;
}

} // namespace

bool AlertChoices::isMuted(const QString& kind) const
{
    return mutedKinds.contains(kind);
}

bool AlertChoices::noteSeen(const QString& kind)
{
    // An empty kind is refused just like a known one, in keeping with listValue, which drops empty
    // texts on reading.
    if (kind.isEmpty() || seenKinds.contains(kind))
        return false;
    seenKinds << kind;
    return true;
}

QString AlertChoicesPath()
{
    // Made just to learn where QSettings keeps the user's INI file; no value is read from it or
    // written to it.
    const QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                        QStringLiteral("Ulvane"));
    return QFileInfo(ini.fileName()).dir().filePath(QStringLiteral("alerts.ini"));
}

AlertChoices ReadAlertChoices(const QString& path)
{
    AlertChoices choices;
    if (!QFileInfo::exists(path))
        return choices;
    const QSettings file(path, QSettings::IniFormat);
    const QVariant rule = file.value(RuleKey);
    // A value with an unquoted comma comes back from QSettings as a list; it is passed over and
    // the rule stays unset.
    if (rule.isValid() && rule.metaType().id() == QMetaType::QString)
        choices.rule = rule.toString();
    choices.seenKinds = listValue(file, SeenKey);
    choices.mutedKinds = listValue(file, MutedKey);
    return choices;
}

bool WriteAlertChoices(const AlertChoices& choices, const QString& path)
{
    // QSettings writes the INI text (its quoting of commas and other signs in a kind); it
    // writes it to a private scratch file, whose bytes then replace the file in one rename.
    const QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;
    const QString scratchPath = scratch.filePath(QStringLiteral("alerts.ini"));
    {
        QSettings text(scratchPath, QSettings::IniFormat);
        // An unset rule leaves its key out, so the next read finds no choice either.
        if (choices.rule)
            text.setValue(RuleKey, *choices.rule);
        text.setValue(SeenKey, choices.seenKinds);
        text.setValue(MutedKey, choices.mutedKinds);
        // Writes the text now, so that status() can tell of a failure; otherwise it would be
        // written later, at the latest by the destructor.
        text.sync();
        if (text.status() != QSettings::NoError)
            return false;
    }
    QFile written(scratchPath);
    if (!written.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = written.readAll();

    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ulvane::alerts
