#include "server/SiteCsv.h"

#include "server/Result.h"
#include "server/Utf8.h"
#include "server/Wire.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

namespace kelvo {
namespace {

constexpr std::string_view Columns[] = {"id",    "groupid",     "latitude",  "longitude",
                                        "title", "description", "imagename", "devkeys"};
constexpr std::size_t ColumnCount = std::size(Columns);

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One RFC 4180 record at a time. Sample:  7,2,34.0372,-81.1327,"Elm, Oak & Pine","say
// ""hi""",a.jpg,
class CsvReader final
{
public:
    explicit CsvReader(std::string_view text) : m_text(text)
    {
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF")
            m_pos = 3;
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }
    std::size_t Position() const { return m_pos; }

    // Reads one record into `fields`; fails when it is malformed (the reader then stands at the
    // next line). `line` is where the record starts.
    Result<void> Next(std::vector<std::string>& fields, std::size_t& line)
    {
        fields.clear();
        std::string error;
        line = m_line;
        std::string field;
        bool quoted = false;
        bool afterQuote = false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (quoted) {
                ++m_pos;
                if (c == '"') {
                    if (m_pos < m_text.size() && m_text[m_pos] == '"') {
                        field += '"';
                        ++m_pos;
                    } else {
                        quoted = false;
                        afterQuote = true;
                    }
                } else {
                    if (c == '\n')
                        ++m_line;
                    field += c;
                }
                continue;
            }
            if (c == ',') {
                ++m_pos;
                fields.push_back(std::move(field));
                field.clear();
                afterQuote = false;
                continue;
            }
            if (c == '\r' || c == '\n') {
                EndLine();
                fields.push_back(std::move(field));
                return Outcome(std::move(error));
            }
            ++m_pos;
            if (afterQuote) {
                if (error.empty())
                    error = "text after a closing quote";
                continue;
            }
            if (c == '"') {
                if (field.empty()) {
                    quoted = true;
                    continue;
                }
                if (error.empty())
                    error = "a quote inside an unquoted field";
                continue;
            }
            field += c;
        }
        if (quoted)
            return Fail("a quoted field is not closed before the end of the file");
        fields.push_back(std::move(field));
        return Outcome(std::move(error));
    }

private:
    static Result<void> Outcome(std::string error)
    {
        if (error.empty())
            return {};
        return Fail(std::move(error));
    }

    void EndLine()
    {
        if (m_text[m_pos] == '\r' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n')
            ++m_pos;
        ++m_pos;
        ++m_line;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
};

// Which field holds each of Columns.
using ColumnIndex = std::array<std::size_t, ColumnCount>;

// The header's columns, or what is wrong with them: each known column exactly once.
Result<ColumnIndex> ColumnsOf(const std::vector<std::string>& header)
{
    constexpr std::size_t Unset = std::numeric_limits<std::size_t>::max();
    ColumnIndex index;
    index.fill(Unset);
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = Lower(Trim(header[i]));
        const auto it = std::find(std::begin(Columns), std::end(Columns), name);
        if (it == std::end(Columns))
            return Fail("unknown column \"" + header[i] + "\"");
        const std::size_t column = static_cast<std::size_t>(it - std::begin(Columns));
        if (index[column] != Unset)
            return Fail("column \"" + name + "\" given twice");
        index[column] = i;
    }
    for (std::size_t c = 0; c < ColumnCount; ++c)
        if (index[c] == Unset)
            return Fail("column \"" + std::string(Columns[c]) +
                        "\" is missing (expected id,groupid,latitude,longitude,title,"
                        "description,imagename,devkeys)");
    return index;
}

// The site a row describes, or what is wrong with it.
Result<Site> CheckRow(const std::vector<std::string>& fields, const ColumnIndex& index)
{
    for (const std::string& f : fields)
        if (!IsValidUtf8(f))
            return Fail("text that is not UTF-8");
    const auto field = [&](std::size_t column) -> const std::string& {
        return fields[index[column]];
    };
    const auto key = StrictInt64(Trim(field(0)));
    if (!key || *key < 1)
        return Fail("id \"" + field(0) + "\" is not a positive integer");
    const auto group = StrictInt64(Trim(field(1)));
    if (!group)
        return Fail("groupid \"" + field(1) + "\" is not an integer");
    const auto lat = StrictDouble(Trim(field(2)));
    if (!lat || *lat < -90.0 || *lat > 90.0)
        return Fail("latitude \"" + field(2) + "\" is not a number in -90..90");
    const auto lon = StrictDouble(Trim(field(3)));
    if (!lon || *lon < -180.0 || *lon > 180.0)
        return Fail("longitude \"" + field(3) + "\" is not a number in -180..180");
    const std::string& image = field(6);
    if (!image.empty() && !IsSafePictureName(image) && !IsWebUrl(image))
        return Fail("imagename \"" + image + "\" is neither a bare file name nor an http(s) URL");
    Site site;
    site.key = *key;
    site.groupId = *group;
    site.latitude = *lat;
    site.longitude = *lon;
    site.title = field(4);
    site.description = field(5);
    site.imageName = image;
    site.devKeys = field(7);
    return site;
}

} // namespace

void ParseSitesCsv(std::string_view text, std::vector<Site>& sites,
                   std::vector<ImportProblem>& problems,
                   const std::function<void(std::size_t)>& progress)
{
    CsvReader reader(text);
    std::vector<std::string> fields;
    std::size_t line = 0;
    if (reader.AtEnd()) {
        problems.push_back({0, "the file is empty: a header line is expected"});
        return;
    }
    if (const auto header = reader.Next(fields, line); !header) {
        problems.push_back({line, "header: " + header.Error()});
        return;
    }
    const auto index = ColumnsOf(fields);
    if (!index) {
        problems.push_back({line, "header: " + index.Error()});
        return;
    }
    const std::size_t width = fields.size();

    std::unordered_map<std::int64_t, std::size_t> lineOfKey;
    std::size_t rows = 0;
    while (!reader.AtEnd()) {
        const auto read = reader.Next(fields, line);
        if (progress && ++rows % 8192 == 0)
            progress(reader.Position());
        if (!read) {
            problems.push_back({line, read.Error()});
            continue;
        }
        if (fields.size() == 1 && fields[0].empty())
            continue; // blank line
        if (fields.size() != width) {
            problems.push_back({line, "expected " + std::to_string(width) + " fields, found " +
                                          std::to_string(fields.size())});
            continue;
        }
        auto site = CheckRow(fields, *index);
        if (!site) {
            problems.push_back({line, site.Error()});
            continue;
        }
        const auto [it, inserted] = lineOfKey.emplace(site->key, line);
        if (!inserted) {
            problems.push_back({line, "id " + std::to_string(site->key) + " is already on line " +
                                          std::to_string(it->second)});
            continue;
        }
        sites.push_back(std::move(*site));
    }
    if (progress)
        progress(text.size());
}

} // namespace kelvo
