#pragma once
// Number texts as the program writes and reads them, the same under every locale:
// a point as decimal separator, singles at 7 significant digits, 16-bit integers rounded
// ties-to-even. Nobody formats or reads a number another way.

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ulvane {

/// 7 significant digits, shortest form, "-" for negatives: 0 -> "0", -81.5f -> "-81.5".
QString SingleText(float value);

/// Decimal digits with "-" before a negative value.
QString IntegerText(long long value);

/// Upper-case hexadecimal digits without leading zeros (0 -> "0", 255 -> "FF").
QString HexText(unsigned long long value);

/// A distance in feet as whole metres (1 ft = 0.3048 m), rounded to the nearest, halves away
/// from zero: 2 -> 1, 625 -> 191 (190.5), 1000 -> 305; but only 0 ft is 0 m (1 -> 1, -1 -> -1),
/// so a site that is not here never reads as here.
int MetresFromFeet(int feet);

/// A decimal number ("34.5", " -1e3 ", "+7") read in double precision; nullopt when the text
/// is not a number (empty, letters, "inf", "nan") or out of the double range.
std::optional<double> ReadDouble(std::string_view text);
std::optional<double> ReadDouble(const QString& text);

/// The text read as a decimal number and rounded to the nearest single; nullopt when it is
/// not a number or lies beyond the single-precision range.
std::optional<float> ReadSingle(std::string_view text);
std::optional<float> ReadSingle(const QString& text);

/// The text read as a decimal number and rounded to the nearest integer, ties to even
/// (12.5 -> 12, 13.5 -> 14); nullopt when it is not a number or lies outside -32768..32767.
std::optional<int16_t> ReadInt16(std::string_view text);
std::optional<int16_t> ReadInt16(const QString& text);

} // namespace ulvane
