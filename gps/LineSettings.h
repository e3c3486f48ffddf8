#pragma once
// The settings text of a serial port ("baud=4800 parity=N data=8 stop=1") read into line
// settings, in place of the platform's own settings parser.

#include <QString>

#include <optional>
#include <termios.h>

namespace modCOMM {

struct LineRequest
{
    int baud = 0;       // bits per second
    speed_t speed = B0; // the same as a termios speed
    char parity = 'N';  // N, E, O, M (mark) or S (space)
    int dataBits = 8;   // 5..8
    int stopBits = 1;   // 1 or 2
    bool xonXoff = false;
    bool ctsFlow = false;
};

/// Blank-separated key=value pairs, keys and values in any letter case: baud= (a rate the
/// platform has), parity=N/E/O/M/S, data=5..8, stop=1/2, and xon=/octs= on or off. Keys left
/// out keep the value above; nullopt for a text with an unknown key, a bad value or no pairs.
std::optional<LineRequest> ParseLineSettings(const QString& text);

/// Raw mode (no translation, no echo, no signals) with the request's rate, parity, character
/// size, stop bits and flow control written into `settings`.
void ApplyLineSettings(const LineRequest& request, termios& settings);

} // namespace modCOMM
