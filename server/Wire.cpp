#include "server/Wire.h"

#include "server/Utf8.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvo {
namespace {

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

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Appends the UTF-8 sequence starting at text[i] when XML 1.0 may carry it; returns its length.
std::size_t AppendXmlChar(std::string& out, std::string_view text, std::size_t i)
{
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
    if (!decoded || decoded->codePoint == 0xFFFE || decoded->codePoint == 0xFFFF) {
        out += replacement;
        return 1;
    }
    out.append(text.substr(i, decoded->length));
    return decoded->length;
}

} // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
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

std::string PercentEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<Parameters> ParseQuery(std::string_view query)
{
    Parameters params;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        // Empty pieces come from "?&system=..." (the client's empty parameter text) and "a=1&&b=2".
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            auto name = PercentDecode(piece.substr(0, eq));
            auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{}
                                                                    : piece.substr(eq + 1));
            if (!name || !value)
                return std::nullopt;
            params.emplace_back(std::move(*name), std::move(*value));
        }
        start = end + 1;
    }
    return params;
}

std::optional<std::string> ParameterValue(const Parameters& params, std::string_view name,
                                          bool* duplicate)
{
    std::optional<std::string> found;
    if (duplicate)
        *duplicate = false;
    for (const auto& [key, value] : params) {
        if (key != name)
            continue;
        if (found) {
            if (duplicate)
                *duplicate = true;
            continue;
        }
        found = value;
    }
    return found;
}

std::optional<double> StrictDouble(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // from_chars takes neither "+" nor blanks; it would take "inf", "nan" and hex only when asked.
    for (const char c : text) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+';
        if (!ok)
            return std::nullopt;
    }
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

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
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string DoubleText(double value)
{
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{})
        return "0";
    return std::string(buffer, ptr);
}

std::string IntText(std::int64_t value)
{
    char buffer[32];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec; // 32 bytes always hold a 64-bit integer
    return std::string(buffer, ptr);
}

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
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
        default:
            i += AppendXmlChar(out, text, i);
            break;
        }
    }
    return out;
}

std::string Envelope(ReturnCode code, std::string_view content)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvo returncode=\"";
    out += IntText(static_cast<int>(code));
    out += "\">";
    out += content;
    out += "</kelvo>\n";
    return out;
}

std::string ErrorEnvelope(ReturnCode code, std::string_view message)
{
    return Envelope(code, "<error>" + XmlEscape(message) + "</error>");
}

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
        const auto name = PercentDecode(piece.substr(0, eq));
        if (eq != std::string_view::npos && (!name || *name == "password"))
            out.append(piece.substr(0, eq + 1)).append("***");
        else
            out.append(piece);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

bool IsSafePictureName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%')
            return false;
    }
    return true;
}

bool IsWebUrl(std::string_view text)
{
    const auto startsWith = [&](std::string_view p) {
        if (text.size() <= p.size())
            return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != p[i])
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
