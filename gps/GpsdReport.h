#pragma once
// One line of gpsd's JSON output, read as a value: a TPV with the fields the reader uses, the
// device list's size, a device's coming or going, another class, or a refusal. Only a line
// gpsd could have written is read: one JSON object, a class, each member read at most once,
// and a TPV flat as gpsd writes it. Pure: no socket, no state between lines.

#include <QByteArrayView>
#include <QString>

#include <optional>
#include <variant>

namespace gpsd {

/// A line that is not a report as gpsd writes one; `why` says what is wrong, for tests.
struct Refusal
{
    QString why;
};

/// {"class":"TPV","device":"/dev/ttyACM0","mode":3,"lat":45.4846,"lon":-122.8618,"speed":0.1}
struct Tpv
{
    QString device;                 // empty when the report names none
    int mode = 0;                   // 0 not seen, 1 no fix, 2 2D fix, 3 3D fix
    std::optional<double> latitude; // absent, or outside -90..90: none
    std::optional<double> longitude;
    std::optional<double> speed; // metres a second over the ground
    std::optional<double> track; // degrees from true north

    /// A 2D or 3D fix with a place on the globe.
    bool hasFix() const { return mode >= 2 && latitude && longitude; }
};

/// {"class":"DEVICES","devices":[...]}: the devices gpsd reads, counted.
struct Devices
{
    qsizetype count = 0;
};

/// {"class":"DEVICE","path":"/dev/ttyACM0",...}: a device came, or went.
struct Device
{
    QString path;
};

/// Any other class (VERSION, WATCH, SKY, ...), read no further than that.
struct OtherClass
{
    QString name;
};

using Report = std::variant<Refusal, Tpv, Devices, Device, OtherClass>;

/// The longest line read; no report gpsd sends comes near it.
constexpr qsizetype kMaxReportLine = 64 * 1024;

/// Reads one line (without its "\n"; a "\r" before it is allowed).
Report ParseReport(QByteArrayView line);

} // namespace gpsd
