/*
 * Turns the texts of the Alerts keys into a RoadSettings. ReadRoadSettings builds a lookup over
 * two settings files and hands it to ParseRoadSettings, which asks for each key once. Each text
 * then passes a range or word check on its own, so one refused text leaves the other keys in
 * force.
 */
#include "alerts/RoadSettings.h"

#include "alerts/AlertChoices.h"

#include "common/NumberText.h"

#include <QSettings>

#include <cmath>

namespace ulvane::alerts {

namespace {

std::optional<double> numberIn(const std::optional<QString>& text, double low, double high)
{
    if (!text)
        return std::nullopt;
    const auto v = ulvane::ReadDouble(text->trimmed());
    if (!v || *v < low || *v > high)
        return std::nullopt;
    return v;
}

int feetIn(const std::optional<QString>& text, int low, int high, int fallback)
{
    // The range is checked before rounding: with 100 to 6500, a text of 99.6 is refused and gives
    // the fallback, while 250.5 becomes 251.
    const auto v = numberIn(text, low, high);
    return v ? static_cast<int>(std::lround(*v)) : fallback;
}

bool is(const std::optional<QString>& text, const char* word)
{
    return text && text->trimmed().compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

} // namespace

RoadSettings ParseRoadSettings(const SettingLookup& lookup)
{
    const RoadSettings defaults;
    RoadSettings s;
    const auto get = [&lookup](const char* key) { return lookup(QLatin1String(key)); };
    // Any text other than road, or none, selects Seed.
    s.rule = is(get("Alerts/Rule"), "road") ? AlertRule::Road : AlertRule::Seed;
    s.leadSeconds = numberIn(get("Alerts/LeadSeconds"), 1, 60).value_or(defaults.leadSeconds);
    s.rangeFeet = feetIn(get("Alerts/RangeFeet"), 100, 6500, defaults.rangeFeet);
    s.rearmFeet = feetIn(get("Alerts/RearmFeet"), 100, 26400, defaults.rearmFeet);
    s.mergeFeet = feetIn(get("Alerts/MergeFeet"), 0, 1000, defaults.mergeFeet);
    s.rearmAfter = is(get("Alerts/RearmAfter"), "hour") ? RearmAfter::Hour : RearmAfter::Leave;
    // Seconds, not feet: feetIn serves here for its range check and whole-number rounding.
    s.boxSeconds = feetIn(get("Alerts/BoxSeconds"), 1, 3600, defaults.boxSeconds);
    return s;
}

RoadSettings ReadRoadSettings()
{
    const QSettings file(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                         QStringLiteral("Ulvane"));
    const QSettings own(AlertChoicesPath(), QSettings::IniFormat);
    const auto text = [](const QSettings& settings, const QString& key) -> std::optional<QString> {
        const QVariant v = settings.value(key);
        // A list (a comma in the text) is no value of these keys.
        if (!v.isValid() || v.metaType().id() != QMetaType::QString)
            return std::nullopt;
        return v.toString();
    };
    return ParseRoadSettings([&](const QString& key) -> std::optional<QString> {
        // The first text found wins before its range is checked: 5000 for Alerts/MergeFeet here
        // gives the default 165, even when Ulvane.ini holds an acceptable number.
        if (auto chosen = text(own, key))
            return chosen;
        return text(file, key);
    });
}

} // namespace ulvane::alerts
