#pragma once
// Module Globals: the state the whole program shares for the life of the process. Plain data,
// no behaviour; each routine lives with its subsystem. Zero, empty or none at process start.

#include "service/KelvoData.h"
#include "service/LocationCollection.h"

#include <QString>

#include <cstdint>

namespace Globals {

// Booleans are 16-bit: -1 true, 0 false.
inline float CurrentLatitude = 0.0f;
inline float CurrentLongitude = 0.0f;
inline int16_t PositionKnown = 0;
inline QString ServiceBaseURL;
inline int16_t LogonDone = 0;
inline int16_t LogonUserID = 0;
inline QString GuestAccountName;
inline QString GuestPassword;
inline int16_t AlertRepeatHours = 0;
inline LocationCollectionPtr AlertedLocations; // none until the main window loads
inline LocationCollectionPtr LocationList;     // none until first loaded
inline KelvoRecord SimulatedLocation;          // none, or the record picked in the list

inline constexpr int16_t LocationGroupID = 2;
inline constexpr int16_t SearchRadiusFeet = 1000;
inline constexpr int16_t MissingUserID = 15;
inline const QString SystemName = QStringLiteral("Ulvane!");

} // namespace Globals
