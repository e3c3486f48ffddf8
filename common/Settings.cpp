#include "common/Settings.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ulvane::settings {

namespace {

// The files QSettings reads for these settings, in the order it looks in them: the user's, then
// those of the system's configuration folders.
QStringList settingsFiles(const QSettings& user)
{
    const QString app = QStringLiteral("/Ulvane/Ulvane.ini");
    const QString org = QStringLiteral("/Ulvane.ini");
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    QStringList files{user.fileName()};
    if (!dirs.isEmpty())
        files << dirs.takeFirst() + org;
    for (const QString& dir : dirs)
        files << dir + app;
    for (const QString& dir : dirs)
        files << dir + org;
    return files;
}

// The text after "name=" in [section] of `file`, its last such line as QSettings takes it,
// without a comment after ";" and without blanks at either end.
std::optional<QString> writtenValue(const QString& file, const QString& section,
                                    const QString& name)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> found;
    QString current;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            current = t.mid(1, t.size() - 2).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (current != section || equals < 0 || line.left(equals).trimmed() != name)
            continue;
        QString v = line.mid(equals + 1);
        const qsizetype comment = v.indexOf(QLatin1Char(';'));
        if (comment >= 0)
            v.truncate(comment);
        found = v.trimmed();
    }
    return found;
}

// An unquoted comma makes QSettings read a list ("a, b" and "a,b" both give a and b): the text
// as the user wrote it, from the file QSettings took it from, when that text is plain and its
// items are the list's; else the items joined by ", ".
QString writtenText(const QSettings& user, const QString& key, const QStringList& items)
{
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    for (const QString& file : settingsFiles(user)) {
        if (!QSettings(file, QSettings::IniFormat).contains(key))
            continue;
        const auto written = writtenValue(file, key.left(slash), key.mid(slash + 1));
        if (!written || written->contains(QLatin1Char('"')) || written->contains(QLatin1Char('\\')))
            break;
        QStringList parts = written->split(QLatin1Char(','));
        for (QString& part : parts)
            part = part.trimmed();
        if (parts == items)
            return *written;
        break;
    }
    return items.join(QStringLiteral(", "));
}

QString value(const QString& key, const QString& fallback)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    const QVariant v = s.value(key, fallback);
    if (v.metaType().id() == QMetaType::QStringList)
        return writtenText(s, key, v.toStringList());
    return v.toString();
}

// An origin is scheme://host[:port]; a trailing slash would double the one the paths begin with.
QString origin(const QString& key, const QString& fallback)
{
    QString v = value(key, fallback).trimmed();
    while (v.endsWith(QLatin1Char('/')))
        v.chop(1);
    // A value of only blanks or slashes is empty by now and counts as unset.
    return v.isEmpty() ? fallback : v;
}

// "true" or "false" in any letter case (also 1/0, yes/no, on/off); anything else is the default.
bool flag(const QString& key, bool fallback)
{
    // Read with an empty fallback, so a missing key matches neither word list and ends at the
    // default.
    const QString v = value(key, {}).trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("yes") ||
        v == QLatin1String("on"))
        return true;
    if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("no") ||
        v == QLatin1String("off"))
        return false;
    return fallback;
}

} // namespace

QString ServiceOrigin()
{
    return origin(QStringLiteral("Service/Origin"), QStringLiteral("http://127.0.0.1:8765"));
}

QString FallbackPassword()
{
    // Not trimmed, unlike the origins: blanks in the value stay part of the password.
    return value(QStringLiteral("Service/FallbackPassword"), QStringLiteral("mirol"));
}

QString MapOrigin()
{
    return origin(QStringLiteral("Map/Origin"), QStringLiteral("http://www.mapquest.com"));
}

QString SerialDevice(int comNumber)
{
    if (comNumber < 1 || comNumber > 4)
        return {};
    // COM numbers start at 1 and ttyS numbers at 0, so COM3 defaults to /dev/ttyS2.
    return value(QStringLiteral("Serial/COM%1").arg(comNumber),
                 QStringLiteral("/dev/ttyS%1").arg(comNumber - 1));
}

NotifyWhen AlertsNotify()
{
    const QString v = value(QStringLiteral("Alerts/Notify"), QStringLiteral("auto")).trimmed();
    if (v.compare(QLatin1String("always"), Qt::CaseInsensitive) == 0)
        return NotifyWhen::Always;
    if (v.compare(QLatin1String("never"), Qt::CaseInsensitive) == 0)
        return NotifyWhen::Never;
    return NotifyWhen::Auto;
}

bool AlertsSpeak()
{
    const QString v = value(QStringLiteral("Alerts/Speak"), QStringLiteral("false")).trimmed();
    for (const char* yes : {"true", "yes", "on", "1"})
        if (v.compare(QLatin1String(yes), Qt::CaseInsensitive) == 0)
            return true;
    // An unknown word means false, which is also the default.
    return false;
}

bool ServiceOffline()
{
    return flag(QStringLiteral("Service/Offline"), false);
}

double ServiceOfflineMiles()
{
    constexpr double fallback = 30.0;
    bool ok = false;
    const double miles = value(QStringLiteral("Service/OfflineMiles"), {}).trimmed().toDouble(&ok);
    if (!ok || !(miles > 0.0) || !std::isfinite(miles))
        return fallback;
    return std::min(miles, 50.0);
}

int AlertsNotifySeconds()
{
    constexpr int Default = 30;
    bool ok = false;
    const int v = value(QStringLiteral("Alerts/NotifySeconds"), {}).trimmed().toInt(&ok);
    return ok && v >= 0 && v <= 86400 ? v : Default;
}

bool GpsAnyTalker()
{
    return flag(QStringLiteral("Gps/AnyTalker"), false);
}

bool GpsValidOnly()
{
    return flag(QStringLiteral("Gps/ValidOnly"), false);
}

bool GpsChecksum()
{
    return flag(QStringLiteral("Gps/Checksum"), false);
}

QString UiLanguage()
{
    return value(QStringLiteral("Ui/Language"), {}).trimmed();
}

Units AlertsUnits()
{
    const QString v = value(QStringLiteral("Alerts/Units"), QStringLiteral("feet")).trimmed();
    for (const char* metres : {"metres", "meters"})
        if (v.compare(QLatin1String(metres), Qt::CaseInsensitive) == 0)
            return Units::Metres;
    return Units::Feet;
}

} // namespace ulvane::settings
