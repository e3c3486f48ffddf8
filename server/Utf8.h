#pragma once
// The one UTF-8 reader of the service: the site list's check and the answers' escaping both
// decode through it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo {

struct Utf8Char
{
    std::uint32_t codePoint = 0;
    std::size_t length = 0; // bytes, 1..4
};

/// The character whose encoding starts at text[i]; nullopt when the bytes there are not a
/// well-formed UTF-8 sequence (a stray or truncated byte, an overlong form, a surrogate, a
/// code point above U+10FFFF).
std::optional<Utf8Char> DecodeUtf8(std::string_view text, std::size_t i);

/// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

} // namespace kelvo
