#pragma once
// What gps-sim sends: $GPGLL sentences for a point or a route, or the lines of a recorded
// NMEA log, one group per period.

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

/// What a route file holds: points, or groups of NMEA lines (each sent in one period).
struct Route
{
    std::vector<Point> points;
    std::vector<std::string> groups; // each line ending in CR LF
};

/// Reads a route file: one "lat,lon" per line, or a recorded NMEA log when its first line
/// that is not blank or a "#" comment starts with "$". An empty string on success, else why not.
std::string ReadRoute(const std::string& path, Route& route);

} // namespace gpssim
