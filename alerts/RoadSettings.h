#pragma once
// The road rule's settings: which rule warns (Alerts/Rule) and its numbers. Each key is read on
// its own; a missing key, a text that is not a number or a number out of its range gives that
// key's default, so a bad value never holds a warning back.
//
// | key                  | default | accepted                        |
// |----------------------|---------|---------------------------------|
// | Alerts/Rule          | seed    | seed, road (any letter case)    |
// | Alerts/LeadSeconds   | 12      | 1 to 60 seconds                 |
// | Alerts/RangeFeet     | 1000    | 100 to 6500 feet (whole feet)   |
// | Alerts/RearmFeet     | 1300    | 100 to 26400 feet (whole feet)  |
// | Alerts/MergeFeet     | 165     | 0 (no merging) to 1000 feet     |
// | Alerts/RearmAfter    | leave   | leave, hour                     |
// | Alerts/BoxSeconds    | 20      | 1 to 3600 seconds (whole)       |

#include <QString>

#include <functional>
#include <optional>

namespace ulvane::alerts {

enum class AlertRule {
    Seed, // the first design's rule: the last site of a 1000-foot answer, once an hour
    Road, // ahead only, lead time by speed, once per pass, merged neighbours
};

enum class RearmAfter {
    Leave, // once the car has been more than RearmFeet from the site (and 5 s have passed)
    Hour,  // the seed's hour: strictly more than an hour after the warning
};

struct RoadSettings
{
    AlertRule rule = AlertRule::Seed;
    double leadSeconds = 12;
    int rangeFeet = 1000; // the FindNear radius under the road rule, and the longest warning
    int rearmFeet = 1300;
    int mergeFeet = 165;
    RearmAfter rearmAfter = RearmAfter::Leave;
    int boxSeconds = 20; // how long the road rule's warning window stays by itself

    bool operator==(const RoadSettings&) const = default;
};

/// The text of a key ("Alerts/LeadSeconds"), or nullopt when it is not set.
using SettingLookup = std::function<std::optional<QString>(const QString& key)>;

/// Reads every key through `lookup`: a pure function of the texts, for a file of the program's
/// own laid over Ulvane.ini as much as for Ulvane.ini alone.
RoadSettings ParseRoadSettings(const SettingLookup& lookup);

/// The settings as the user has them now: the program's own choices (alerts/AlertChoices.h,
/// alerts.ini beside Ulvane.ini) laid over Ulvane.ini (QSettings, organization and application
/// "Ulvane"); read at each call, as every other setting is.
RoadSettings ReadRoadSettings();

} // namespace ulvane::alerts
