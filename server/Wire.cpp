/*
 * Turns request text into values and values into answer text: percent-encoded queries, strictly
 * read numbers, escaped XML and the envelope around it, with checks on picture names and web
 * addresses. Query::Parse checks every escape once and splits the query into pieces; Query::Value
 * later compares and decodes those pieces without checking again, so it relies on Parse having
 * accepted them. The Append functions add to the caller's string, and the functions that return a
 * string are built on them.
 */
#include "server/Wire.h"

#include "server/Utf8.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvo {
namespace {

// The value 0 to 15 of a hex digit in either case, or -1 for another character, which is how
// callers recognise a malformed escape.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The character that encoded[i] stands for, "+" a blank; `i` moves to the escape's last byte.
// The escapes are known to be well-formed.
char DecodedAt(std::string_view encoded, std::size_t& i)
{
    const char c = encoded[i];
    if (c == '+')
        return ' ';
    if (c != '%')
        return c;
    // For "%41" this moves `i` from the "%" to the "1" and gives 4 * 16 + 1 = 65, "A". The
    // caller's own ++i then steps past the escape.
    i += 2;
    return static_cast<char>(HexValue(encoded[i - 1]) * 16 + HexValue(encoded[i]));
}

// True when `encoded` reads as `plain` once decoded.
bool DecodesTo(std::string_view encoded, std::string_view plain)
{
    std::size_t j = 0;
    // `i` walks the encoded bytes and `j` the plain ones, so "a%20b" matches "a b" with no string
    // built. The size test comes first, so that plain[j] is never read past the end.
    for (std::size_t i = 0; i < encoded.size(); ++i, ++j)
        if (j == plain.size() || DecodedAt(encoded, i) != plain[j])
            return false;
    return j == plain.size();
}

// The bytes AppendPercentEncoded leaves as they are. The ranges are spelled out so that the answer
// does not depend on the locale.
bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A URL scheme is ASCII: no need for the locale's tolower.
char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A byte that XML text carries as it is: printable ASCII other than the five escaped ones.
bool IsPlainXmlByte(char ch)
{
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

// Appends the UTF-8 sequence starting at text[i] when XML 1.0 may carry it; returns its length.
std::size_t AppendXmlChar(std::string& out, std::string_view text, std::size_t i)
{
    // U+FFFD in UTF-8, put in place of what may not be carried.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            out += replacement;
        else if (c == 0x7F)
            out += replacement;
        else
            out += static_cast<char>(c);
        return 1;
    }
    const auto decoded = DecodeUtf8(text, i);
    // DecodeUtf8 has already refused surrogates, so these two are the only code points left to
    // exclude here.
    if (!decoded || decoded->codePoint == 0xFFFE || decoded->codePoint == 0xFFFF) {
        out += replacement;
        // Only one byte is skipped, so a good character right after a broken one survives: E2
        // followed by "A" gives one replacement, then "A".
        return 1;
    }
    out.append(text.substr(i, decoded->length));
    return decoded->length;
}

} // namespace

// Decodes the whole text, or gives nullopt at the first malformed escape. The result may hold any
// byte, including NUL or invalid UTF-8, since only the escapes are checked.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two more characters: "%4" has size 2, and 0 + 2 >= 2 refuses it
            // before text[i + 2] is read.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void AppendPercentEncoded(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. A blank becomes
        // "%20", not "+".
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::string PercentEncode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendPercentEncoded(out, text);
    return out;
}

// `encoded` must have well-formed escapes, as after Query::Parse: DecodedAt reads two characters
// past a "%" without a bounds check.
ParameterText ParameterText::Decoded(std::string_view encoded)
{
    ParameterText text({});
    text.m_decoded = true;
    for (std::size_t i = 0; i < encoded.size(); ++i)
        text.m_buffer.push_back(DecodedAt(encoded, i));
    return text;
}

// One malformed escape refuses the whole query, even in a parameter nobody asks for. An empty
// query is accepted and has no pieces.
std::optional<Query> Query::Parse(std::string_view query)
{
    std::optional<Query> result(std::in_place); // made where it is returned: no copy
    Query& parsed = *result;
    std::size_t start = 0;
    // The last piece ends at query.size(), which sets `start` one beyond it and ends the loop.
    // `start` equals the size only for an empty query or after a trailing "&", and that empty
    // piece is skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        // Empty pieces come from "?&system=..." (the client's empty parameter text) and "a=1&&b=2".
        if (piece.empty())
            continue;
        // One pass: where the value begins, which half holds an escape, and the one check
        // PercentDecode would make of each (an escape never spans the "=", which is no hex digit).
        std::size_t eq = std::string_view::npos;
        bool nameEncoded = false, valueEncoded = false;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
            if (c == '=' && eq == std::string_view::npos) {
                eq = i;
                continue;
            }
            if (c == '%') {
                // The bound is the piece, not the query, so an escape cannot reach across an "&".
                if (i + 2 >= piece.size() || HexValue(piece[i + 1]) < 0 ||
                    HexValue(piece[i + 2]) < 0)
                    return std::nullopt;
                i += 2;
            } else if (c != '+') {
                continue;
            }
            (eq == std::string_view::npos ? nameEncoded : valueEncoded) = true;
        }
        Piece& p = parsed.m_pieces.emplace_back();
        // Without an "=", substr takes the whole piece as the name and the value is empty, so
        // "flag" reads like "flag=".
        p.name = piece.substr(0, eq);
        p.value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        p.nameEncoded = nameEncoded;
        p.valueEncoded = valueEncoded;
    }
    return result;
}

// The first match gives the value. A second one only sets `duplicate`, when the caller passed it,
// and ends the search.
std::optional<ParameterText> Query::Value(std::string_view name, bool* duplicate) const
{
    std::optional<ParameterText> found;
    if (duplicate)
        *duplicate = false;
    for (const Piece& p : m_pieces) {
        // Names are compared as decoded, so "pass%77ord" is found as "password" and counts as its
        // duplicate. Names without escapes take the plain comparison.
        if (p.nameEncoded ? !DecodesTo(p.name, name) : p.name != name)
            continue;
        if (found) {
            if (duplicate)
                *duplicate = true;
            break;
        }
        found = p.valueEncoded ? ParameterText::Decoded(p.value) : ParameterText(p.value);
    }
    return found;
}

std::optional<double> StrictDouble(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // from_chars takes neither "+" nor blanks; it would take "inf", "nan" and hex only when asked.
    for (const char c : text) {
        // No letter but "e" and "E" gets through, so "inf", "nan" and hex never reach from_chars.
        // "+" is let through for exponents such as "1e+5".
        const bool ok =
            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+';
        if (!ok)
            return std::nullopt;
    }
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The number must use up the whole text: "1.5.2" stops after "1.5" and is refused. "1e999" is
    // refused through `ec`, being out of range.
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Returns a part of the same text, so it is valid only as long as that text. Line breaks are kept.
std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> StrictInt64(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // "12a" stops before the "a", and 9223372036854775808, one above the largest value, sets `ec`;
    // both are refused rather than cut short or wrapped.
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

void AppendDouble(std::string& out, double value)
{
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 gives "0.1".
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{})
        out += '0';
    else
        out.append(buffer, ptr);
}

void AppendInt(std::string& out, std::int64_t value)
{
    char buffer[32];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec; // 32 bytes always hold a 64-bit integer
    out.append(buffer, ptr);
}

std::string DoubleText(double value)
{
    std::string out;
    AppendDouble(out, value);
    return out;
}

std::string IntText(std::int64_t value)
{
    std::string out;
    AppendInt(out, value);
    return out;
}

// The result fits both element text and attribute values, because both kinds of quote are escaped
// too. "A&B" goes out as the run "A", then "&amp;", then the run "B".
void AppendXmlEscaped(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        // Most texts are plain printable ASCII: such a run goes in whole.
        std::size_t plain = i;
        while (plain < text.size() && IsPlainXmlByte(text[plain]))
            ++plain;
        if (plain > i) {
            out.append(text.substr(i, plain - i));
            i = plain;
            continue;
        }
        switch (text[i]) {
        case '&':
            out += "&amp;";
            ++i;
            break;
        case '<':
            out += "&lt;";
            ++i;
            break;
        case '>':
            out += "&gt;";
            ++i;
            break;
        case '"':
            out += "&quot;";
            ++i;
            break;
        case '\'':
            out += "&apos;";
            ++i;
            break;
        // What remains is a control byte, 0x7F or a byte from 0x80 up. AppendXmlChar returns at
        // least 1, so the loop always moves on.
        default:
            i += AppendXmlChar(out, text, i);
            break;
        }
    }
}

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    AppendXmlEscaped(out, text);
    return out;
}

// Leaves the root element open: the content and then AppendEnvelopeTail must follow.
void AppendEnvelopeHead(std::string& out, ReturnCode code)
{
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvo returncode=\"";
    AppendInt(out, static_cast<int>(code));
    out += "\">";
}

void AppendEnvelopeTail(std::string& out)
{
    out += "</kelvo>\n";
}

// `content` goes in as it is, so the caller must have escaped any text in it. ErrorEnvelope does
// this for its message.
std::string Envelope(ReturnCode code, std::string_view content)
{
    std::string out;
    AppendEnvelopeHead(out, code);
    out += content;
    AppendEnvelopeTail(out);
    return out;
}

std::string ErrorEnvelope(ReturnCode code, std::string_view message)
{
    return Envelope(code, "<error>" + XmlEscape(message) + "</error>");
}

// Hides the values of "password" parameters and keeps the rest as written: "/a?user=x&password=y"
// becomes "/a?user=x&password=***".
std::string RedactTarget(std::string_view target)
{
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first)
            out += '&';
        first = false;
        const std::size_t eq = piece.find('=');
        // The name is decoded first, so that "pass%77ord=" is hidden too. A name that cannot be
        // decoded might be the password's, so its value is hidden as well.
        const auto name = PercentDecode(piece.substr(0, eq));
        if (eq != std::string_view::npos && (!name || *name == "password"))
            out.append(piece.substr(0, eq + 1)).append("***");
        else
            out.append(piece);
        // Tested after the piece is written, because the last piece has no "&" behind it.
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

bool IsSafePictureName(std::string_view name)
{
    // The size counts bytes, not characters. Refusing a leading dot also rules out "." and "..".
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Both kinds of slash are refused, so the name stays a single path component. "%" is
        // refused so that no escape can stand for one of them. Bytes from 0x80 up pass.
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%')
            return false;
    }
    return true;
}

// Checks the scheme, in any case, and that no blank or control byte occurs; the host and the rest
// are not parsed.
bool IsWebUrl(std::string_view text)
{
    const auto startsWith = [&](std::string_view p) {
        if (text.size() <= p.size())
            return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (AsciiLower(text[i]) != p[i])
                return false;
        return true;
    };
    if (!startsWith("http://") && !startsWith("https://"))
        return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

} // namespace kelvo
