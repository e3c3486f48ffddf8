#pragma once
// What the user chooses inside the program about alerts: the rule, and the kinds of site that
// stay silent. Kept in alerts.ini beside Ulvane.ini (which stays the user's, never written by
// the program), written whole and atomically, so a crash or a second instance never leaves
// half a file. ReadRoadSettings lays its keys over Ulvane.ini's.
//
//   [Alerts]
//   Rule=road
//   [Kinds]
//   Seen=Level crossing, Speed camera
//   Muted=Speed camera

#include <QString>
#include <QStringList>

#include <optional>

namespace ulvane::alerts {

struct AlertChoices
{
    std::optional<QString> rule; // "seed" or "road" once the user has chosen; else Ulvane.ini's
    QStringList seenKinds;       // every kind met so far, in the order first met
    QStringList mutedKinds;      // kinds switched off: recorded, but neither shown nor heard

    bool isMuted(const QString& kind) const;
    /// Adds a kind not seen before; false when it was known (nothing to save).
    bool noteSeen(const QString& kind);

    bool operator==(const AlertChoices&) const = default;
};

/// alerts.ini in the folder of Ulvane.ini.
QString AlertChoicesPath();

/// The choices as the file has them; none when it is missing or unreadable.
AlertChoices ReadAlertChoices(const QString& path = AlertChoicesPath());

/// Writes the whole file anew through QSaveFile; false when it could not be written (the old
/// file then stays as it was).
bool WriteAlertChoices(const AlertChoices& choices, const QString& path = AlertChoicesPath());

} // namespace ulvane::alerts
