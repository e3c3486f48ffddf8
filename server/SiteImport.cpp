#include "server/SiteImport.h"

#include "server/Geo.h"
#include "server/Wire.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <unordered_map>

namespace kelvo {
namespace {

constexpr std::string_view Columns[] = {"id",    "groupid",     "latitude",  "longitude",
                                        "title", "description", "imagename", "devkeys"};
constexpr std::size_t ColumnCount = std::size(Columns);

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len == 0 || i + len > text.size())
            return false;
        std::uint32_t cp = len == 1   ? c
                           : len == 2 ? (c & 0x1F)
                           : len == 3 ? (c & 0x0F)
                                      : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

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

    // Reads one record; false with `error` set when it is malformed (the reader then stands at
    // the next line). `line` is where the record starts.
    bool Next(std::vector<std::string>& fields, std::size_t& line, std::string& error)
    {
        fields.clear();
        error.clear();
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
                return error.empty();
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
        if (quoted) {
            error = "a quoted field is not closed before the end of the file";
            return false;
        }
        fields.push_back(std::move(field));
        return error.empty();
    }

private:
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

std::string CheckRow(const std::vector<std::string>& fields,
                     const std::size_t (&index)[ColumnCount], Site& site)
{
    for (const std::string& f : fields)
        if (!IsValidUtf8(f))
            return "text that is not UTF-8";
    const auto field = [&](std::size_t column) -> const std::string& {
        return fields[index[column]];
    };
    const auto key = StrictInt64(Trim(field(0)));
    if (!key || *key < 1)
        return "id \"" + field(0) + "\" is not a positive integer";
    const auto group = StrictInt64(Trim(field(1)));
    if (!group)
        return "groupid \"" + field(1) + "\" is not an integer";
    const auto lat = StrictDouble(Trim(field(2)));
    if (!lat || *lat < -90.0 || *lat > 90.0)
        return "latitude \"" + field(2) + "\" is not a number in -90..90";
    const auto lon = StrictDouble(Trim(field(3)));
    if (!lon || *lon < -180.0 || *lon > 180.0)
        return "longitude \"" + field(3) + "\" is not a number in -180..180";
    const std::string& image = field(6);
    if (!image.empty() && !IsSafePictureName(image) && !IsWebUrl(image))
        return "imagename \"" + image + "\" is neither a bare file name nor an http(s) URL";
    site.key = *key;
    site.groupId = *group;
    site.latitude = *lat;
    site.longitude = *lon;
    site.title = field(4);
    site.description = field(5);
    site.imageName = image;
    site.devKeys = field(7);
    return {};
}

// Hilbert curve index of a point on a 65536 x 65536 grid of longitude and latitude.
std::uint64_t HilbertIndex(double lat, double lon)
{
    constexpr std::uint32_t n = 1u << 16;
    auto x =
        static_cast<std::uint32_t>(std::clamp((lon + 180.0) / 360.0 * (n - 1), 0.0, double(n - 1)));
    auto y =
        static_cast<std::uint32_t>(std::clamp((lat + 90.0) / 180.0 * (n - 1), 0.0, double(n - 1)));
    std::uint64_t d = 0;
    for (std::uint32_t s = n / 2; s > 0; s /= 2) {
        const std::uint32_t rx = (x & s) ? 1 : 0;
        const std::uint32_t ry = (y & s) ? 1 : 0;
        d += std::uint64_t(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

struct Vec3
{
    double x, y, z;
};

Vec3 UnitVector(double lat, double lon)
{
    constexpr double rad = std::numbers::pi / 180.0;
    const double p = lat * rad;
    const double l = lon * rad;
    return {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)};
}

double Chord2(const Vec3& a, const Vec3& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Points on the unit sphere hashed into cubes of a given edge: the neighbours of a point
// within that chord lie in the 27 cubes around its own, at the poles and the 180th meridian too.
class SphereGrid final
{
public:
    explicit SphereGrid(double edge) : m_edge(edge) {}

    void Insert(const Vec3& p, std::uint32_t index)
    {
        m_cells[Key(Cell(p.x), Cell(p.y), Cell(p.z))].push_back(index);
    }

    template <typename F> void ForEachNear(const Vec3& p, F&& f) const
    {
        const std::int64_t cx = Cell(p.x), cy = Cell(p.y), cz = Cell(p.z);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const auto it = m_cells.find(Key(cx + dx, cy + dy, cz + dz));
                    if (it == m_cells.end())
                        continue;
                    for (const std::uint32_t index : it->second)
                        f(index);
                }
    }

private:
    std::int64_t Cell(double v) const { return static_cast<std::int64_t>(std::floor(v / m_edge)); }
    static std::uint64_t Key(std::int64_t x, std::int64_t y, std::int64_t z)
    {
        constexpr std::uint64_t mask = (1u << 21) - 1;
        return ((std::uint64_t(x) & mask) << 42) | ((std::uint64_t(y) & mask) << 21) |
               (std::uint64_t(z) & mask);
    }

    double m_edge;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_cells;
};

} // namespace

void ParseSitesCsv(std::string_view text, std::vector<Site>& sites,
                   std::vector<ImportProblem>& problems,
                   const std::function<void(std::size_t)>& progress)
{
    CsvReader reader(text);
    std::vector<std::string> fields;
    std::size_t line = 0;
    std::string error;
    if (reader.AtEnd()) {
        problems.push_back({0, "the file is empty: a header line is expected"});
        return;
    }
    if (!reader.Next(fields, line, error)) {
        problems.push_back({line, "header: " + error});
        return;
    }
    std::size_t index[ColumnCount];
    std::fill(std::begin(index), std::end(index), std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string name = Lower(Trim(fields[i]));
        const auto it = std::find(std::begin(Columns), std::end(Columns), name);
        if (it == std::end(Columns)) {
            problems.push_back({line, "header: unknown column \"" + fields[i] + "\""});
            return;
        }
        const std::size_t column = static_cast<std::size_t>(it - std::begin(Columns));
        if (index[column] != std::numeric_limits<std::size_t>::max()) {
            problems.push_back({line, "header: column \"" + name + "\" given twice"});
            return;
        }
        index[column] = i;
    }
    for (std::size_t c = 0; c < ColumnCount; ++c)
        if (index[c] == std::numeric_limits<std::size_t>::max()) {
            problems.push_back(
                {line, "header: column \"" + std::string(Columns[c]) +
                           "\" is missing (expected id,groupid,latitude,longitude,title,"
                           "description,imagename,devkeys)"});
            return;
        }
    const std::size_t width = fields.size();

    std::unordered_map<std::int64_t, std::size_t> lineOfKey;
    std::size_t rows = 0;
    while (!reader.AtEnd()) {
        const bool ok = reader.Next(fields, line, error);
        if (progress && ++rows % 8192 == 0)
            progress(reader.Position());
        if (!ok) {
            problems.push_back({line, error});
            continue;
        }
        if (fields.size() == 1 && fields[0].empty())
            continue; // blank line
        if (fields.size() != width) {
            problems.push_back({line, "expected " + std::to_string(width) + " fields, found " +
                                          std::to_string(fields.size())});
            continue;
        }
        Site site;
        std::string reason = CheckRow(fields, index, site);
        if (!reason.empty()) {
            problems.push_back({line, std::move(reason)});
            continue;
        }
        const auto [it, inserted] = lineOfKey.emplace(site.key, line);
        if (!inserted) {
            problems.push_back({line, "id " + std::to_string(site.key) + " is already on line " +
                                          std::to_string(it->second)});
            continue;
        }
        sites.push_back(std::move(site));
    }
    if (progress)
        progress(text.size());
}

std::size_t AssignWireIds(std::vector<Site>& sites, double uniqueFeet)
{
    constexpr int maxId = 32767;
    const double angle = uniqueFeet * MetersPerFoot / EarthRadiusMeters;
    const double chord = 2 * std::sin(angle / 2);
    const double chord2 = chord * chord;
    SphereGrid grid(std::max(chord, 1e-9));
    std::vector<Vec3> points(sites.size());
    std::vector<std::uint32_t> pending;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        points[i] = UnitVector(sites[i].latitude, sites[i].longitude);
        if (sites[i].key >= 1 && sites[i].key <= maxId) {
            sites[i].wireId = static_cast<int>(sites[i].key);
            grid.Insert(points[i], static_cast<std::uint32_t>(i));
        } else {
            pending.push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::vector<std::uint64_t> curve(sites.size());
    for (const std::uint32_t i : pending)
        curve[i] = HilbertIndex(sites[i].latitude, sites[i].longitude);
    std::sort(pending.begin(), pending.end(), [&](std::uint32_t a, std::uint32_t b) {
        return curve[a] != curve[b] ? curve[a] < curve[b] : sites[a].key < sites[b].key;
    });

    std::vector<std::uint32_t> takenBy(maxId + 1, 0);
    std::size_t shared = 0;
    int next = 1;
    std::uint32_t mark = 0;
    for (const std::uint32_t i : pending) {
        ++mark;
        grid.ForEachNear(points[i], [&](std::uint32_t j) {
            if (Chord2(points[i], points[j]) <= chord2)
                takenBy[sites[j].wireId] = mark;
        });
        int id = next;
        int tried = 0;
        while (takenBy[id] == mark && tried < maxId) {
            id = id % maxId + 1;
            ++tried;
        }
        if (tried == maxId) {
            ++shared;
            id = next;
        }
        sites[i].wireId = id;
        next = id % maxId + 1;
        grid.Insert(points[i], i);
    }
    return shared;
}

double NearestSameWireIdFeet(const std::vector<Site>& sites)
{
    std::unordered_map<int, std::vector<std::size_t>> byId;
    for (std::size_t i = 0; i < sites.size(); ++i)
        byId[sites[i].wireId].push_back(i);
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& [id, members] : byId)
        for (std::size_t a = 0; a < members.size(); ++a)
            for (std::size_t b = a + 1; b < members.size(); ++b) {
                const Site& s = sites[members[a]];
                const Site& t = sites[members[b]];
                nearest = std::min(nearest,
                                   DistanceFeet(s.latitude, s.longitude, t.latitude, t.longitude));
            }
    return nearest;
}

ImportResult
ImportSitesFile(Storage& db, const std::string& csvPath,
                const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress)
{
    ImportResult result;
    std::ifstream in(csvPath, std::ios::binary);
    if (!in) {
        result.error = "cannot open " + csvPath;
        return result;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        result.error = "cannot read " + csvPath;
        return result;
    }
    const std::string text = std::move(content).str();
    std::vector<Site> sites;
    ParseSitesCsv(text, sites, result.problems, [&](std::size_t done) {
        if (progress)
            progress(ImportPhase::Reading, done, text.size());
    });
    if (!result.problems.empty())
        return result;
    AssignWireIds(sites);
    const std::size_t total = sites.size();
    if (!db.ReplaceSites(
            sites,
            [&](std::size_t done) {
                if (progress)
                    progress(ImportPhase::Writing, done, total);
            },
            result.error))
        return result;
    result.ok = true;
    result.rows = total;
    return result;
}

} // namespace kelvo
