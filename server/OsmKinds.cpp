/*
 * Turns the text of a kind table into an ordered list of rules and picks the rule that fits an
 * object's tags. Parsing cuts the text into lines, then each line into fields and conditions as
 * views into the caller's text, and copies into strings only what a finished rule keeps. A single
 * bad line fails the whole table, so a caller gets either every rule or the list of problems.
 * Matching tries the rules in line order, so a specific rule has to stand above a general one that
 * would also fit.
 */
#include "server/OsmKinds.h"

#include "server/Utf8.h"
#include "server/Wire.h"

#include <algorithm>

namespace kelvo {
namespace {

// The built-in table, from server/default-kinds.txt (the manual page shows the same file).
constexpr std::string_view DefaultKinds =
#include "server/DefaultKinds.inc"
    ;

// The result is a view into `s`, valid only as long as its text. Stripping \r lets files with CRLF
// line ends parse.
std::string_view Trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Empty parts are kept: "a||b" by '|' gives "a", "" and "b", and an empty text gives one empty
// part. ParseRule relies on this to count fields and to reject a stray '&'.
std::vector<std::string_view> Split(std::string_view s, char by)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const auto next = s.find(by, at);
        parts.push_back(s.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos)
            return parts;
        at = next + 1;
    }
}

bool IsKeyText(std::string_view s)
{
    // The cast keeps UTF-8 bytes above 0x7f from counting as negative, and so as blanks, where
    // char is signed.
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '=' || c == '&' || c == '|';
    });
}

std::string Quoted(std::string_view s)
{
    std::string quoted;
    quoted.reserve(s.size() + 2);
    quoted += '"';
    quoted.append(s);
    quoted += '"';
    return quoted;
}

// One line's rule, or why it is none.
Result<KindRule> ParseRule(std::string_view line)
{
    const auto fields = Split(line, '|');
    if (fields.size() != 3)
        return Fail("want \"tag match | kind text | group\", three fields parted by |, not " +
                    std::to_string(fields.size()));
    KindRule rule;
    for (const std::string_view part : Split(fields[0], '&')) {
        const std::string_view condition = Trim(part);
        // The first '=' parts key from value, so "a=b=c" leaves the value "b=c", which IsKeyText
        // refuses.
        const auto eq = condition.find('=');
        if (eq == std::string_view::npos)
            return Fail(Quoted(condition) + " is not key=value");
        const std::string_view key = Trim(condition.substr(0, eq));
        const std::string_view value = Trim(condition.substr(eq + 1));
        if (!IsKeyText(key) || !IsKeyText(value))
            return Fail(Quoted(condition) +
                        ": key and value must be non-empty, without blanks, = or &");
        rule.conditions.push_back({std::string(key), std::string(value)});
    }
    const std::string_view kind = Trim(fields[1]);
    if (kind.empty())
        return Fail("the kind text is empty");
    if (kind.size() > 1024)
        return Fail("the kind text is longer than 1 KiB");
    if (!IsValidUtf8(kind))
        return Fail("the kind text is not UTF-8");
    rule.kind = std::string(kind);
    const auto group = StrictInt64(Trim(fields[2]));
    if (!group || *group < 0)
        return Fail("the group " + Quoted(Trim(fields[2])) + " is not a whole number, 0 or more");
    rule.groupId = *group;
    return rule;
}

} // namespace

Result<KindTable> KindTable::Parse(std::string_view text, const std::string& name)
{
    KindTable table;
    std::string problems;
    std::size_t number = 0;
    for (const std::string_view raw : Split(text, '\n')) {
        // Counts skipped lines too, so that the number in a problem is the line's place in the
        // file.
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        auto rule = ParseRule(line);
        if (!rule) {
            problems += name + ":" + std::to_string(number) + ": " + rule.Error() + "\n";
            continue;
        }
        table.m_rules.push_back(std::move(*rule));
    }
    if (problems.empty() && table.m_rules.empty())
        problems = name + ": holds no rule\n";
    if (!problems.empty()) {
        problems.pop_back();
        return Fail(std::move(problems));
    }
    return table;
}

std::string_view KindTable::DefaultText()
{
    return DefaultKinds;
}

const KindTable& KindTable::Default()
{
    // Parsed on the first call and shared afterwards; the built-in text must parse, since the
    // result is dereferenced directly.
    static const KindTable table = *Parse(DefaultKinds, "built-in kinds");
    return table;
}

std::optional<KindMatch>
KindTable::Match(const std::function<std::optional<std::string_view>(std::string_view)>& tag) const
{
    for (const KindRule& rule : m_rules) {
        std::optional<std::string_view> wild;
        const bool all = std::all_of(
            rule.conditions.begin(), rule.conditions.end(), [&](const KindRule::Condition& c) {
                const auto value = tag(c.key);
                if (!value)
                    return false;
                if (c.value == "*") {
                    // With several `*` conditions, the first one in the rule supplies the words
                    // for the kind text.
                    if (!wild)
                        wild = *value;
                    return !value->empty() && *value != "no"; // "no" says there is none
                }
                return *value == c.value;
            });
        if (!all)
            continue;
        KindMatch match{rule.kind, rule.groupId};
        // Only the first `*` is filled in: "Hazard: *" with falling_rocks becomes "Hazard: falling
        // rocks". Without a wildcard condition the star stays as written. The 1 KiB limit was
        // checked before this, so the filled text can be longer.
        if (const auto star = match.kind.find('*'); star != std::string::npos && wild)
            match.kind.replace(star, 1, TagValueInWords(*wild));
        return match;
    }
    return std::nullopt;
}

std::string TagValueInWords(std::string_view value)
{
    std::string words(value);
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
}

} // namespace kelvo
