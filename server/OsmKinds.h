#pragma once
// Which OpenStreetMap objects become sites, and as what: the kind table. One rule a line,
//
//     # tag match                                        | kind text           | group
//     railway=level_crossing                             | Level crossing      | 2
//     highway=speed_camera & enforcement=traffic_signals | Red-light camera    | 2
//     hazard=*                                           | Hazard: *           | 2
//
// The first rule whose every `key=value` holds names the kind; `*` as a value matches any
// value but "no", and a `*` in the kind text stands for that value in words ("falling rocks").
// Blank lines and lines that start with # are skipped.

#include "server/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct KindRule
{
    struct Condition
    {
        std::string key;
        std::string value; // "*": any value
    };
    std::vector<Condition> conditions;
    std::string kind;
    std::int64_t groupId = 0;
};

/// What a rule made of an object's tags.
struct KindMatch
{
    std::string kind; // the kind text, its `*` filled in
    std::int64_t groupId = 0;
};

class KindTable final
{
public:
    /// The table a line at a time; `name` is what the problems name ("kinds.txt:3: ...").
    /// Fails with every bad line, one "name:line: reason" a line.
    static Result<KindTable> Parse(std::string_view text, const std::string& name);
    /// The built-in table (DefaultText()).
    static const KindTable& Default();
    /// The built-in table in the file format, as README and the manual page show it.
    static std::string_view DefaultText();

    /// The first rule that `tag(key)` satisfies (nullopt: no such tag); nullopt when none does.
    std::optional<KindMatch>
    Match(const std::function<std::optional<std::string_view>(std::string_view)>& tag) const;

    const std::vector<KindRule>& Rules() const { return m_rules; }

private:
    std::vector<KindRule> m_rules;
};

/// An OSM tag value in words: "falling_rocks" -> "falling rocks".
std::string TagValueInWords(std::string_view value);

} // namespace kelvo
