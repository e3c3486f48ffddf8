#pragma once
// Great-circle geometry on the sphere the service measures on (mean earth radius
// 6,371,008.8 m): distances, bearings and points along a path. Degrees in, degrees out;
// bearings clockwise from true north in [0, 360).

namespace ulvane::geo {

inline constexpr double kEarthRadiusMetres = 6371008.8;
inline constexpr double kMetresPerFoot = 0.3048;

/// Haversine distance in metres.
double DistanceMetres(double lat1, double lon1, double lat2, double lon2);

/// The initial bearing of the great circle from point 1 to point 2: the direction to set off
/// in. Correct across the 180th meridian and near the poles; 0 when the points coincide.
double InitialBearing(double lat1, double lon1, double lat2, double lon2);

/// The bearing on arrival at point 2 coming from point 1 (the heading of a car that drove
/// from 1 to 2).
double FinalBearing(double lat1, double lon1, double lat2, double lon2);

/// The unsigned difference of two bearings, 0 to 180 (359 and 1 are 2 apart).
double AngleBetween(double bearingA, double bearingB);

/// A bearing brought into [0, 360); not a number stays not a number.
double NormalizedBearing(double degrees);

/// The point `metres` away from point 1 on the initial bearing `bearing`; longitude in
/// -180..180.
void Destination(double lat, double lon, double bearing, double metres, double& outLat,
                 double& outLon);

/// The point `fraction` (0 to 1) of the way from point 1 to point 2 along their great circle;
/// longitude in -180..180.
void Intermediate(double lat1, double lon1, double lat2, double lon2, double fraction,
                  double& outLat, double& outLon);

} // namespace ulvane::geo
