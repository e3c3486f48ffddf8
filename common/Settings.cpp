/*
 * Reads one setting per call and turns its text into the type the caller needs. The getters go
 * through value(), some by way of origin() or flag(), and keep nothing between calls. Words that a
 * switch or the notify choice doesn't know give the default instead of an error.
 */
#include "common/Settings.h"

#include <QSettings>

namespace ulvane::settings {

namespace {

QString value(const QString& key, const QString& fallback)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    // The fallback stands in for a missing key only; a key that is present but empty gives an
    // empty text.
    return s.value(key, fallback).toString();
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

} // namespace ulvane::settings
