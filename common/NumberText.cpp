/*
 * Turns floats and integers into text and text back into numbers with std::to_chars,
 * std::from_chars and QString::number, none of which consult the locale. The readers form a chain:
 * a QString is first turned into bytes, numericCore trims and screens them, and readFloating
 * parses what remains. ReadInt16 goes through ReadDouble and rounds afterwards. A refusal at any
 * stage travels up as nullopt, so callers get no partial value.
 */
#include "common/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace ulvane {

QString SingleText(float value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    // Negative zero compares equal too, so it gives "0" and not "-0".
    if (value == 0.0f)
        return QStringLiteral("0");

    // Round the exact binary value to 7 significant digits, then write it in plain notation.
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, static_cast<double>(value),
                             std::chars_format::scientific, 6);
    std::string s(sci, res.ptr); // e.g. "-1.228618e+02"
    const bool negative = s.front() == '-';
    if (negative)
        s.erase(0, 1);
    const auto epos = s.find('e');
    const int exponent = std::stoi(s.substr(epos + 1));
    std::string digits = s.substr(0, 1) + s.substr(2, epos - 2); // "1228618"

    std::string out;
    // The exponent places the point among the seven digits. For -122.8618 it is 2, so three digits
    // go before the point; 1.5e9 needs ten, so three zeros are appended; 0.05 has exponent -2, so
    // one zero follows "0.".
    if (exponent >= 0) {
        const auto intLen = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intLen) {
            out = digits + std::string(intLen - digits.size(), '0');
        } else {
            out = digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    } else {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    // Zeros are stripped only after a point: 100 goes from "100.0000" to "100", but 1000000 has no
    // point and would shrink to "1".
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0')
            out.pop_back();
        if (out.back() == '.')
            out.pop_back();
    }
    if (negative)
        out.insert(0, 1, '-');
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

QString IntegerText(long long value)
{
    return QString::number(value);
}

int MetresFromFeet(int feet)
{
    // In whole numbers, so a half (625 ft is 190.5 m exactly) is never off by a rounding error:
    // 0.3048 = 381 / 1250.
    const long long scaled = static_cast<long long>(feet) * 381 * 2;
    // Division truncates toward zero, so half the divisor is added with the value's own sign. 625
    // ft gives (476250 + 1250) / 2500 = 191, and -625 ft gives -191.
    const long long half = scaled >= 0 ? 1250 : -1250;
    const int metres = static_cast<int>((scaled + half) / 2500);
    if (metres == 0 && feet != 0)
        return feet > 0 ? 1 : -1;
    return metres;
}

QString HexText(unsigned long long value)
{
    return QString::number(value, 16).toUpper();
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips blanks and one leading '+', and refuses what from_chars would accept but is not a
// decimal number here (inf, nan, hex).
std::optional<std::string_view> numericCore(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+'))
            return std::nullopt;
    }
    return text;
}

template <typename T> std::optional<T> readFloating(std::string_view text)
{
    const auto core = numericCore(text);
    if (!core)
        return std::nullopt;
    T value{};
    const char* first = core->data();
    const char* last = first + core->size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // The whole core must be consumed, so "1.5.2" is refused instead of read as 1.5.
    if (ec != std::errc() || ptr != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Characters outside ASCII become bytes that numericCore refuses.
std::string toLatin1(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

std::optional<double> ReadDouble(std::string_view text)
{
    return readFloating<double>(text);
}

std::optional<double> ReadDouble(const QString& text)
{
    return ReadDouble(toLatin1(text));
}

// Parsing straight to float rounds once; going through double could round twice.
std::optional<float> ReadSingle(std::string_view text)
{
    return readFloating<float>(text);
}

std::optional<float> ReadSingle(const QString& text)
{
    return ReadSingle(toLatin1(text));
}

std::optional<int16_t> ReadInt16(std::string_view text)
{
    const auto v = ReadDouble(text);
    if (!v)
        return std::nullopt;
    const double rounded = std::nearbyint(*v); // default rounding mode: ties to even
    // The range is tested after rounding and before the cast, which is undefined for values that
    // do not fit. 32767.4 passes as 32767, while 32767.5 rounds to 32768 and is refused.
    if (rounded < std::numeric_limits<int16_t>::min() ||
        rounded > std::numeric_limits<int16_t>::max())
        return std::nullopt;
    return static_cast<int16_t>(rounded);
}

std::optional<int16_t> ReadInt16(const QString& text)
{
    return ReadInt16(toLatin1(text));
}

} // namespace ulvane
