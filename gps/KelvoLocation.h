#pragma once
// The GPS position reader: reads the NMEA 0183 text waiting at the receiver's port and
// decodes its $GPGLL sentences into decimal degrees (north and east positive).

#include <QString>

#include <cstdint>

namespace KelvoLocation {

/// Writes latitude and longitude only when a $GPGLL sentence was decoded. While the port
/// cannot be opened, decodes the fixed sentence "$GPGLL,3402.19,N,8107.9602,W".
void ReadGpsPosition(float& latitude, float& longitude);

/// Decodes every complete "$GPGLL,ddmm.mm,N,dddmm.mm,W,..." sentence (ended by a carriage
/// return) of `text`; the last one wins. Outputs stay as they were when none decodes.
void ParseGllSentences(const QString& text, float& latitude, float& longitude);

/// The integer part of a non-negative value through its 7-digit text (34.0219 -> 34).
int16_t IntegerPart(float value);

/// The port (1..4) and baud rate the reader uses: 1 and 4800 until chosen otherwise.
int16_t ChosenPort();
int16_t ChosenBaud();

/// Applies a confirmed choice: at its next read the reader closes the port it holds, if it is
/// another one or runs at another rate, and opens the chosen one. A port outside 1..4 or a
/// rate that is not positive is refused (the choice in effect stays). Not kept between runs.
void SelectGpsPort(int16_t port, int16_t baud);

/// Module state as at process start (tests).
void ResetGpsReader();

} // namespace KelvoLocation
