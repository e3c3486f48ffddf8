#include "common/Settings.h"

#include <QSettings>

namespace ulvane::settings {

namespace {

QString value(const QString& key, const QString& fallback)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    return s.value(key, fallback).toString();
}

// An origin is scheme://host[:port]; a trailing slash would double the one the paths begin with.
QString origin(const QString& key, const QString& fallback)
{
    QString v = value(key, fallback).trimmed();
    while (v.endsWith(QLatin1Char('/')))
        v.chop(1);
    return v.isEmpty() ? fallback : v;
}

} // namespace

QString ServiceOrigin()
{
    return origin(QStringLiteral("Service/Origin"), QStringLiteral("http://127.0.0.1:8765"));
}

QString FallbackPassword()
{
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
    return false;
}

} // namespace ulvane::settings
