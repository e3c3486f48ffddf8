#pragma once
// The location service's wire format as this server speaks it: query parameters, strict
// numbers, the <kelvo> envelope and its return codes, and the texts that go into answers.

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo {

// Return codes of the envelope <kelvo returncode="N">. The client succeeds on "0" only; the
// others tell a person reading the answer (or a log) what went wrong.
//
//   0  ok
//   1  bad or missing parameter (not a number, out of range, given twice, bad escape)
//   2  not logged on (user id and password missing, wrong or expired; logon refused)
//   3  unknown method
//   4  no guest account free (every user id 1..32767 is in use)
//   5  internal error (database unavailable and the like)
enum class ReturnCode : int {
    Ok = 0,
    BadParameter = 1,
    NotLoggedOn = 2,
    UnknownMethod = 3,
    NoAccountFree = 4,
    InternalError = 5
};

/// Percent-decodes one query component; "+" stands for a blank, as in HTML form queries.
/// nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank = true);

/// Percent-encodes everything but RFC 3986's unreserved characters.
std::string PercentEncode(std::string_view text);
/// The same, appended to `out`.
void AppendPercentEncoded(std::string& out, std::string_view text);

/// A parameter's value as a handler reads it: the query's own bytes when they hold no escape,
/// else their decoding, which a password or a short text holds without a heap allocation.
// small_vector's moves throw only on a branch they never take here (growing past its room).
class ParameterText final // NOLINT(bugprone-exception-escape)
{
public:
    explicit ParameterText(std::string_view raw) : m_raw(raw) {}
    /// `encoded` decoded; its escapes must be well-formed.
    static ParameterText Decoded(std::string_view encoded);
    std::string_view View() const
    {
        return m_decoded ? std::string_view(m_buffer.data(), m_buffer.size()) : m_raw;
    }

private:
    std::string_view m_raw;
    boost::container::small_vector<char, 64> m_buffer;
    bool m_decoded = false;
};

/// The parameters of a query string ("a=1&b=x%26y"), read in place from the text (which must
/// outlive it). Names and values are compared and given decoded; a name given twice is there
/// twice (the caller refuses it).
class Query final // NOLINT(bugprone-exception-escape): as ParameterText
{
public:
    /// nullopt when a "%" is not followed by two hex digits anywhere in the query.
    static std::optional<Query> Parse(std::string_view query);

    /// The value of `name`: nullopt when missing; `duplicate` set when it is given more than
    /// once.
    std::optional<ParameterText> Value(std::string_view name, bool* duplicate = nullptr) const;

private:
    struct Piece
    {
        std::string_view name; // as the query has them
        std::string_view value;
        bool nameEncoded = false; // holds a "%" or "+"
        bool valueEncoded = false;
    };
    // A request carries a handful: no heap allocation for them.
    boost::container::small_vector<Piece, 12> m_pieces;
};

/// Strict decimal reading: the whole text, no blanks, no "+", no hex, no inf or nan.
std::optional<double> StrictDouble(std::string_view text);
std::optional<std::int64_t> StrictInt64(std::string_view text);

/// `text` without the blanks and tabs at its ends.
std::string_view TrimBlanks(std::string_view text);

/// Shortest text that reads back as the same double ("34.0365", "-81.13267").
std::string DoubleText(double value);
std::string IntText(std::int64_t value);
/// The same texts, appended to `out`.
void AppendDouble(std::string& out, double value);
void AppendInt(std::string& out, std::int64_t value);

/// Escapes &, <, >, " and ' for XML text and attribute values; control characters that XML
/// 1.0 cannot carry become U+FFFD.
std::string XmlEscape(std::string_view text);
/// The same escaping, appended to `out`.
void AppendXmlEscaped(std::string& out, std::string_view text);
/// Same, for HTML text.
inline std::string HtmlEscape(std::string_view text)
{
    return XmlEscape(text);
}

/// <?xml ...?><kelvo returncode="N">content</kelvo>
std::string Envelope(ReturnCode code, std::string_view content = {});
/// The envelope in two halves, for content written between them in place.
void AppendEnvelopeHead(std::string& out, ReturnCode code);
void AppendEnvelopeTail(std::string& out);
/// An error envelope with a short human-readable <error> text.
std::string ErrorEnvelope(ReturnCode code, std::string_view message);

/// A request target with every password value replaced by "***", for logs.
std::string RedactTarget(std::string_view target);

/// True for a bare picture file name that is safe to look up in the picture folder:
/// no slash, backslash, NUL or control character, not starting with ".", at most 255 bytes.
bool IsSafePictureName(std::string_view name);
/// True for an absolute http:// or https:// URL (kept as is in answers).
bool IsWebUrl(std::string_view text);

} // namespace kelvo
