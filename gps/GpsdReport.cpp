/*
 * Reads one line of gpsd's JSON into a Report. ParseReport walks the members of the outer object
 * with a Scanner, keeps those that Members has a slot for and checks the rest only as JSON. The
 * class is looked at after the whole line has been read, so a malformed end refuses the report
 * however good its start was. Whatever is wrong comes back as a Refusal with its reason, and
 * nothing is kept between calls.
 */
#include "gps/GpsdReport.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace gpsd {

namespace {

// gpsd nests two levels at most (a SKY's satellites); deeper text is not gpsd's.
constexpr int kMaxDepth = 8;

// What a nested array or object holds is checked and dropped; only the count of its elements
// remains. The words true, false and null all become a plain Literal.
struct Value
{
    enum class Kind { String, Number, Literal, Array, Object };
    Kind kind = Kind::Literal;
    std::string text;             // a string's text, unescaped
    std::optional<double> number; // a number that fits a double; none when it does not
    qsizetype elements = 0;       // an array's
};

// Expects a code point up to 0x10FFFF that is no surrogate half; string() sees to both.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // For example, 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// JSON as RFC 8259 has it, over bytes; each call either reads a whole token or says false.
class Scanner
{
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : m_text(text) {}

    // On a mismatch only whitespace has been passed, so the caller can go on to try another
    // character.
    bool take(char c)
    {
        space();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool finished()
    {
        space();
        return m_at == m_text.size();
    }

    // Appends to `out`, which should come in empty. After false, `out` may hold part of the text
    // and the position is somewhere inside the string, so callers give the line up.
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            // Where char is signed, bytes of UTF-8 text from 0x80 up would be negative and fail
            // this test without the cast.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            // The text ends right after a backslash.
            if (m_at >= m_text.size())
                return false;
            switch (m_text[m_at++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t code = 0;
                // A pair's second half may not come first.
                if (!hex4(code) || (code >= 0xDC00 && code <= 0xDFFF))
                    return false;
                if (code >= 0xD800 && code <= 0xDBFF) { // a pair's first half: its second next
                    uint32_t low = 0;
                    if (m_text.substr(m_at, 2) != "\\u")
                        return false;
                    m_at += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Judges by the first character, which it does not consume. The depth grows by one with each
    // array or object, which bounds the recursion whatever the line holds.
    bool value(Value& out, int depth)
    {
        space();
        if (m_at >= m_text.size())
            return false;
        const char c = m_text[m_at];
        if (c == '"') {
            out.kind = Value::Kind::String;
            return string(out.text);
        }
        if (c == '{' || c == '[') {
            // The outer object's members come in at depth 1, so seven arrays inside one another
            // pass and an eighth is refused.
            if (depth >= kMaxDepth)
                return false;
            ++m_at;
            const bool object = c == '{';
            out.kind = object ? Value::Kind::Object : Value::Kind::Array;
            const char close = object ? '}' : ']';
            // An empty array or object ends here. Inside the loop a value must follow each comma,
            // so "[1,]" is refused.
            if (take(close))
                return true;
            for (;;) {
                Value inner;
                if (object) {
                    std::string name;
                    if (!string(name) || !take(':'))
                        return false;
                }
                if (!value(inner, depth + 1))
                    return false;
                // Members of an object are counted too, though only an array's count is used.
                ++out.elements;
                if (take(close))
                    return true;
                if (!take(','))
                    return false;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number(out);
        out.kind = Value::Kind::Literal;
        return word("true") || word("false") || word("null");
    }

private:
    void space()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                        m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
    }
    bool digits()
    {
        const size_t from = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        // No digit at all is a failure, which refuses "-", "1." and "1e".
        return m_at > from;
    }
    // Unlike take(), this skips no whitespace, as a number has none inside it.
    bool at(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Value& out)
    {
        // The form is checked by hand because from_chars is looser than JSON: it would accept
        // "inf" or "012".
        const size_t from = m_at;
        if (at('-'))
            ++m_at;
        // Nothing may follow a leading zero: of "012" only the "0" is read, and the caller then
        // refuses the "1" where a comma or a bracket should be.
        if (at('0'))
            ++m_at;
        else if (!digits())
            return false;
        if (at('.')) {
            ++m_at;
            if (!digits())
                return false;
        }
        if (at('e') || at('E')) {
            ++m_at;
            if (at('+') || at('-'))
                ++m_at;
            if (!digits())
                return false;
        }
        out.kind = Value::Kind::Number;
        double v = 0;
        const char* first = m_text.data() + from;
        const char* last = m_text.data() + m_at;
        const auto [end, error] = std::from_chars(first, last, v);
        // 1e999 is valid JSON but no double, so it still returns true with `number` left empty.
        // isNumber() refuses it later, and only if the member is one that is read.
        if (error == std::errc() && end == last)
            out.number = v;
        return true;
    }
    bool word(std::string_view w)
    {
        // Letters after the word, as in "truex", are left for the caller, who finds no comma or
        // bracket there.
        if (m_text.substr(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }
    bool hex4(uint32_t& out)
    {
        // m_at does not pass the end of the text, so the subtraction cannot wrap.
        if (m_text.size() - m_at < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at++];
            const int d = h >= '0' && h <= '9'   ? h - '0'
                          : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            // Builds on what `out` holds, so callers start it at 0.
            out = out * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

// The members a report is read by; any other member is checked as JSON and passed over.
struct Members
{
    std::optional<Value> kind; // "class"
    std::optional<Value> device;
    std::optional<Value> mode;
    std::optional<Value> lat;
    std::optional<Value> lon;
    std::optional<Value> speed;
    std::optional<Value> track;
    std::optional<Value> devices;
    std::optional<Value> path;
    bool nested = false; // a member's value is an array or an object

    // Returns a place inside this object, or null for a name no report is read by. The match is
    // exact, letter case included.
    std::optional<Value>* slot(std::string_view name)
    {
        if (name == "class")
            return &kind;
        if (name == "device")
            return &device;
        if (name == "mode")
            return &mode;
        if (name == "lat")
            return &lat;
        if (name == "lon")
            return &lon;
        if (name == "speed")
            return &speed;
        if (name == "track")
            return &track;
        if (name == "devices")
            return &devices;
        if (name == "path")
            return &path;
        return nullptr;
    }
};

Refusal refuse(const char* why)
{
    return Refusal{QString::fromLatin1(why)};
}

// An absent member passes, and text() then gives an empty string for it.
bool isString(const std::optional<Value>& v)
{
    return !v || v->kind == Value::Kind::String;
}

QString text(const std::optional<Value>& v)
{
    return v ? QString::fromStdString(v->text) : QString();
}

// A number member: absent is fine, another type or a number beyond a double is not.
bool isNumber(const std::optional<Value>& v)
{
    return !v || (v->kind == Value::Kind::Number && v->number);
}

// Call only after isNumber() has passed, as the number is read without a test. A value out of
// bounds is dropped without refusing the report: a latitude of 91 leaves the TPV with no latitude.
std::optional<double> within(const std::optional<Value>& v, double bound)
{
    if (!v || *v->number < -bound || *v->number > bound)
        return std::nullopt;
    return v->number;
}

Report tpv(const Members& m)
{
    // Holds for any member, including those that are not otherwise read.
    if (m.nested)
        return refuse("a TPV with a nested value");
    if (!isString(m.device))
        return refuse("a device that is not a string");
    if (!isNumber(m.mode) || !isNumber(m.lat) || !isNumber(m.lon) || !isNumber(m.speed) ||
        !isNumber(m.track))
        return refuse("a field that is not a number a double holds");
    Tpv out;
    out.device = text(m.device);
    if (m.mode) {
        const double mode = *m.mode->number;
        // Comparing the double itself refuses 2.5, which the cast below would cut to 2. Without a
        // mode, the value Tpv starts with stays.
        if (mode != 0 && mode != 1 && mode != 2 && mode != 3)
            return refuse("a mode other than 0 to 3");
        out.mode = static_cast<int>(mode);
    }
    out.latitude = within(m.lat, 90.0);
    out.longitude = within(m.lon, 180.0);
    // Speed and track get no range check here; they pass on as gpsd gave them.
    out.speed = m.speed ? m.speed->number : std::nullopt;
    out.track = m.track ? m.track->number : std::nullopt;
    return out;
}

} // namespace

Report ParseReport(QByteArrayView line)
{
    // Comes before any scanning, so the work on one line is bounded.
    if (line.size() > kMaxReportLine)
        return refuse("longer than any report");
    Scanner s(std::string_view(line.data(), static_cast<size_t>(line.size())));
    if (!s.take('{'))
        return refuse("not an object");
    Members m;
    // An empty object skips the loop and is refused below for having no class.
    if (!s.take('}')) {
        for (;;) {
            std::string name;
            Value value;
            if (!s.string(name) || !s.take(':'))
                return refuse("a member without its name");
            if (!s.value(value, 1))
                return refuse("a malformed value");
            if (value.kind == Value::Kind::Array || value.kind == Value::Kind::Object)
                m.nested = true;
            // Only members with a slot are checked for repeats. Refusing the second one avoids
            // having to choose between, say, two latitudes.
            if (std::optional<Value>* slot = m.slot(name)) {
                if (*slot)
                    return refuse("a member given twice");
                *slot = std::move(value);
            }
            if (s.take('}'))
                break;
            if (!s.take(','))
                return refuse("a malformed object");
        }
    }
    // A carriage return left before the newline counts as whitespace and passes.
    if (!s.finished())
        return refuse("text after the object");
    if (!m.kind || m.kind->kind != Value::Kind::String)
        return refuse("no class");
    const std::string& kind = m.kind->text;
    if (kind == "TPV")
        return tpv(m);
    if (kind == "DEVICES") {
        // The count decides whether gpsd has any device, so a missing list must not pass for an
        // empty one.
        if (!m.devices || m.devices->kind != Value::Kind::Array)
            return refuse("a device list without its devices");
        return Devices{m.devices->elements};
    }
    if (kind == "DEVICE") {
        if (!isString(m.path))
            return refuse("a path that is not a string");
        // Without a path the device is reported with an empty one.
        return Device{text(m.path)};
    }
    // A sound report of another class is no refusal; the client's Answers() relies on this to
    // recognise the VERSION greeting.
    return OtherClass{QString::fromStdString(kind)};
}

} // namespace gpsd
