/*
 * Decodes UTF-8 one character at a time, and checks a whole text by stepping through it by each
 * decoded length.
 */
#include "server/Utf8.h"

namespace kelvo {

std::optional<Utf8Char> DecodeUtf8(std::string_view text, std::size_t i)
{
    // `i` must be below text.size(): this byte is read before any check.
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    // Length 0 marks a byte that cannot start a character: 0x80 to 0xBF, or 0xF8 and above.
    if (len == 0 || i + len > text.size())
        return std::nullopt;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 AF would give 0x2F, which fits in one byte, so it is refused.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Utf8Char{cp, len};
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = DecodeUtf8(text, i);
        if (!c)
            return false;
        i += c->length;
    }
    return true;
}

} // namespace kelvo
