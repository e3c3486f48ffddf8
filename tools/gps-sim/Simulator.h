#pragma once
// What gps-sim sends: $GPGLL sentences (and with RMC on, $GPRMC and $GPVTG) for a point or a
// route, driven at a speed or one point per period, or the lines of a recorded NMEA log, one
// group per period.

#include <optional>
#include <string>
#include <vector>

namespace gpssim {

struct Point
{
    double latitude = 0;
    double longitude = 0;
};

/// How the sentences are dressed: the talker, the fix status, a checksum spoilt on purpose.
struct Style
{
    std::string talker = "GP"; // two capital letters
    bool valid = true;         // status A, mode A; false: status V, mode N (a void fix)
    bool badChecksum = false;  // every *hh off by one
};

/// "$GPGLL,3402.1900,N,08107.9602,W,172330.89,A,A*hh\r\n" for the position and the UTC time
/// of day in centiseconds.
std::string GllSentence(Point point, long long centisecondsOfDay, const Style& style = {});

/// True for two capital letters, as a talker is.
bool IsTalker(const std::string& text);

/// The XOR of the characters between "$" and "*" (or the end), as two upper-case hex digits.
std::string Checksum(const std::string& body);

/// "lat,lon" with both in range; false otherwise.
bool ReadPoint(const std::string& text, Point& point);

/// Speeds gps-sim drives at, in km/h: above 0, at most 1500.
inline constexpr double kMaxSpeedKmh = 1500.0;
bool IsDrivingSpeed(double kmh);

/// A route line: "lat,lon" or "lat,lon,kmh" (the speed from this point on); false otherwise.
bool ReadRoutePoint(const std::string& text, Point& point, std::optional<double>& speedKmh);

/// What a route file holds: points (each with the speed given on its line, if any), or groups
/// of NMEA lines (each sent in one period).
struct Route
{
    std::vector<Point> points;
    std::vector<std::optional<double>> speedsKmh; // one per point
    std::vector<std::string> groups;              // each line ending in CR LF
};

/// Reads a route file: one "lat,lon[,kmh]" per line, or a recorded NMEA log when its first
/// line that is not blank or a "#" comment starts with "$". An empty string on success, else
/// why not.
std::string ReadRoute(const std::string& path, Route& route);

/// Where the simulated receiver is in one period, and how it moves.
struct Fix
{
    Point point;
    double speedKmh = 0;
    std::optional<double> courseDeg; // none while standing
};

/// "$GPRMC,172330.89,A,4529.0790,N,12251.7080,W,2.70,54.7,221226,,,A*hh\r\n": the time of
/// day, the UTC date as ddmmyy, speed in knots, course true (empty while standing).
std::string RmcSentence(const Fix& fix, long long centisecondsOfDay, const std::string& ddmmyy,
                        const Style& style = {});

/// "$GPVTG,54.7,T,,M,2.70,N,5.00,K,A*hh\r\n": course true, knots and km/h.
std::string VtgSentence(const Fix& fix, const Style& style = {});

/// The fixes of a drive, one per period. Standing at one point; or along a route, one point
/// per period (the motion is the step from the point before); or, when a speed is given
/// (`speedKmh`, or the route's own), along the route's legs at that speed, the last point
/// leading back to the first. A leg goes at the speed of its first point's line, else the last
/// speed given before it, else `speedKmh`.
class Drive final
{
public:
    explicit Drive(Point at);
    Drive(const Route& route, std::optional<double> speedKmh, double periodSeconds);

    /// The position for this period; each call moves on by one period.
    Fix next();

    /// Empty when the route can be driven, else why not (a leg without a speed).
    static std::string Check(const Route& route, std::optional<double> speedKmh);

private:
    std::vector<Point> m_points;
    std::vector<double> m_legSpeedsKmh; // empty: one point per period
    double m_period = 1;
    size_t m_step = 0;
    size_t m_leg = 0;
    double m_along = 0; // metres into the current leg
};

} // namespace gpssim
