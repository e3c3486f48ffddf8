#pragma once
// Module Globals: the state the whole program shares for the life of the process. Plain data
// and its reset, no behaviour; each routine lives with its subsystem. Zero, empty or none at
// process start.

#include "service/KelvoData.h"
#include "service/LocationCollection.h"

#include <QString>

#include <cstdint>

namespace Globals {

/// The whole shared state with its process-start values; Reset() gives every one of them back
/// at once, so a new value put here cannot be left out of it.
struct State
{
    // Booleans are 16-bit: -1 true, 0 false.
    float CurrentLatitude = 0.0f;
    float CurrentLongitude = 0.0f;
    int16_t PositionKnown = 0;
    QString ServiceBaseURL;
    int16_t LogonDone = 0;
    int16_t LogonUserID = 0;
    QString GuestAccountName;
    QString GuestPassword;
    // A new guest logon is wanted: the last one failed, or a query was answered "not logged on".
    int16_t LogonRenewalDue = 0;
    double LastLogonAttempt = 0.0; // day count of the last guest logon tried
    int16_t AlertRepeatHours = 0;
    LocationCollectionPtr AlertedLocations; // none until the main window loads
    LocationCollectionPtr LocationList;     // none until first loaded
    KelvoRecord SimulatedLocation;          // none, or the record picked in the list
};

namespace detail {
inline State state;
} // namespace detail

inline float& CurrentLatitude = detail::state.CurrentLatitude;
inline float& CurrentLongitude = detail::state.CurrentLongitude;
inline int16_t& PositionKnown = detail::state.PositionKnown;
inline QString& ServiceBaseURL = detail::state.ServiceBaseURL;
inline int16_t& LogonDone = detail::state.LogonDone;
inline int16_t& LogonUserID = detail::state.LogonUserID;
inline QString& GuestAccountName = detail::state.GuestAccountName;
inline QString& GuestPassword = detail::state.GuestPassword;
inline int16_t& LogonRenewalDue = detail::state.LogonRenewalDue;
inline double& LastLogonAttempt = detail::state.LastLogonAttempt;
inline int16_t& AlertRepeatHours = detail::state.AlertRepeatHours;
inline LocationCollectionPtr& AlertedLocations = detail::state.AlertedLocations;
inline LocationCollectionPtr& LocationList = detail::state.LocationList;
inline KelvoRecord& SimulatedLocation = detail::state.SimulatedLocation;

/// Every shared value back to its process-start value (tests, between cases).
inline void Reset()
{
    detail::state = State{};
}

inline constexpr int16_t LocationGroupID = 2;
inline constexpr int16_t SearchRadiusFeet = 1000;
inline constexpr int16_t MissingUserID = 15;
inline const QString SystemName = QStringLiteral("Ulvane!");

} // namespace Globals
