#pragma once
// The GPS position reader: reads the NMEA 0183 text waiting at the receiver's port and
// decodes its $GPGLL sentences into decimal degrees (north and east positive). A port mapped
// to gpsd:// reads gpsd's TPV reports instead.

#include <QString>

#include <cstdint>

namespace KelvoLocation {

/// Writes latitude and longitude only when a $GPGLL sentence (or a gpsd fix) was decoded.
/// Until the port has opened once in this run, decodes the fixed sentence
/// "$GPGLL,3402.19,N,8107.9602,W" instead; a port that opened and went away decodes nothing,
/// and so does a gpsd still being reached (only one that refused or failed is "cannot open").
void ReadGpsPosition(float& latitude, float& longitude);

/// Opt-in reading rules (the [Gps] settings); all off reads as the reader always has.
struct GllRules
{
    bool anyTalker = false; // "$xxGLL" with any two capital letters, not only "$GPGLL"
    bool validOnly = false; // skip a status other than "A" and a mode indicator "N"
    bool checksum = false;  // skip a sentence without a matching "*hh" at its end
};

/// What one scan saw besides the position, for the state line.
struct GllScan
{
    int decoded = 0;
    QString otherTalker;   // "GN" when a GLL of another talker was passed over (AnyTalker off)
    int invalid = 0;       // skipped by ValidOnly
    int badChecksum = 0;   // skipped by Checksum
    bool lastVoid = false; // the last one decoded marks its fix void (status V or mode N)
};

/// Decodes every complete "$GPGLL,ddmm.mm,N,dddmm.mm,W,..." sentence (ended by a carriage
/// return) of `text`; the last one wins. Outputs stay as they were when none decodes.
void ParseGllSentences(const QString& text, float& latitude, float& longitude);
void ParseGllSentences(const QString& text, float& latitude, float& longitude,
                       const GllRules& rules, GllScan* scan = nullptr);

/// The integer part of a non-negative value through its 7-digit text (34.0219 -> 34).
int16_t IntegerPart(float value);

/// The port (1..4) and baud rate the reader uses: 1 and 4800 until chosen otherwise.
int16_t ChosenPort();
int16_t ChosenBaud();

/// Applies a confirmed choice: at its next read the reader closes the port it holds, if it is
/// another one or runs at another rate, and opens the chosen one. A port outside 1..4 or a
/// rate that is not positive is refused (the choice in effect stays). Not kept between runs.
void SelectGpsPort(int16_t port, int16_t baud);

/// How the last ReadGpsPosition went, for the state line.
enum class ReadState {
    NotRead,    // no read yet
    Position,   // a position was decoded
    NoPosition, // the port is open (gpsd connected) and nothing was decoded
    CannotOpen, // never opened in this run: the built-in position was decoded
    Connecting, // gpsd not yet reached (a name lookup or a connect under way): nothing decoded
    Away,       // opened in this run and gone since: nothing decoded, opened again each read
};

struct ReadReport
{
    ReadState state = ReadState::NotRead;
    int16_t port = 0;
    int16_t baud = 0;
    QString device;         // what the port maps to: a device path or a gpsd:// address
    bool gpsd = false;      // the port maps to gpsd
    QString source;         // "/dev/ttyUSB0 at 4800 baud", "gpsd localhost:2947, rate set by gpsd"
    QString error;          // why it cannot be opened, or how it went away
    GllScan scan;           // of a serial read
    bool gpsdNoFix = false; // gpsd sent reports, but no fix
    bool gpsdNoDevice = false; // gpsd has no receiver
    QString localGpsd;         // a port that cannot be opened: "localhost:2947" when a gpsd
                               // answers there (it may be what holds the device)
};

ReadReport LastRead();

/// The state line for a report: one plain line, such as
/// "COM1: position read (/dev/ttyUSB0 at 4800 baud)".
QString StateText(const ReadReport& report);

/// Where the reader looks for a local gpsd when a port cannot be opened (tests).
void SetLocalGpsdProbe(const QString& host, uint16_t port);

/// Module state as at process start (tests).
void ResetGpsReader();

} // namespace KelvoLocation
