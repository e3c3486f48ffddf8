/*
 * Turns the bytes of a CSV stream into checked Site values, one record at a time. CsvReader cuts
 * the stream into records, ColumnsOf maps the header's names to field positions, and CheckRow uses
 * that map to convert and check each data record. ParseSitesCsv drives them in that order: a
 * faulty header ends the parse at once, while a faulty row is reported and reading goes on with
 * the next record.
 */
#include "server/SiteCsv.h"

#include "server/Result.h"
#include "server/Utf8.h"
#include "server/Wire.h"

#include <algorithm>
#include <array>
#include <istream>
#include <limits>
#include <unordered_map>

namespace kelvo {
namespace {

// CheckRow addresses these by position (0 is the id, 4 the title), so a change of order here must
// be made in its numbers too.
constexpr std::string_view Columns[] = {"id",    "groupid",     "latitude",  "longitude",
                                        "title", "description", "imagename", "devkeys"};
constexpr std::size_t ColumnCount = std::size(Columns);

std::string Lower(std::string_view text)
{
    // Only ASCII letters change: the bytes of a longer UTF-8 sequence are all 0x80 or above and
    // pass through, whatever the locale.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A field's text in a message: shortened, so that a huge field does not make a huge message.
std::string Quoted(std::string_view text)
{
    constexpr std::size_t Shown = 40;
    std::string out(1, '"');
    // Up to 48 bytes are shown whole, since the ending added to a cut text would take about as
    // much room as the cut saves.
    if (text.size() <= Shown + 8) {
        out.append(text);
        out += '"';
        return out;
    }
    // With a two-byte character at offsets 39 and 40, text[40] is a continuation byte, so the cut
    // moves to 39 and the whole character is left out.
    std::size_t cut = Shown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    out.append(text.substr(0, cut));
    out += "...\" (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

// Memory over which a stream reads, without a copy.
class ViewBuffer final : public std::streambuf
{
public:
    explicit ViewBuffer(std::string_view text)
    {
        // The view is the whole get area and nothing refills it, so the stream ends after its last
        // byte. The text must outlive this buffer.
        char* begin = const_cast<char*>(text.data()); // only read
        setg(begin, begin, begin + text.size());
    }
};

// One RFC 4180 record at a time, read from a stream in blocks, so that memory holds one
// record, never the file. Sample:  7,2,34.0372,-81.1327,"Elm, Oak & Pine","say ""hi""",a.jpg,
// A field keeps at most `maxFieldBytes` + 1 bytes and a record `maxFields` fields: enough to
// tell that it is too long, however long it is.
class CsvReader final
{
public:
    explicit CsvReader(std::istream& in) : m_in(in), m_block(64 * 1024)
    {
        // A UTF-8 byte order mark is skipped, or it would stick to the first column's name and
        // make it unknown. Its three bytes still count in Position.
        if (Peek() == 0xEF && Fill(3) && m_end - m_next >= 3 &&
            std::string_view(m_block.data() + m_next, 3) == "\xEF\xBB\xBF")
            Advance(3);
    }

    // A read error looks like the end here as well, so Failed must be asked once the records run
    // out.
    bool AtEnd() { return Peek() < 0; }
    bool Failed() const { return m_in.bad(); }
    // Counts bytes consumed by the parser, not those read ahead into the block.
    std::size_t Position() const { return m_pos; }
    /// Fields the last record had, those beyond `maxFields` included.
    std::size_t FieldCount() const { return m_fieldCount; }
    void Limit(std::size_t maxFields, std::size_t maxFieldBytes)
    {
        m_maxFields = maxFields;
        m_maxFieldBytes = maxFieldBytes;
    }

    // Reads one record into `fields`; fails when it is malformed (the reader then stands at the
    // next line). `line` is where the record starts.
    Result<void> Next(std::vector<std::string>& fields, std::size_t& line)
    {
        fields.clear();
        std::string error;
        line = m_line;
        m_fieldCount = 0;
        std::string field;
        bool quoted = false;
        bool afterQuote = false;
        // One byte over the limit is kept as evidence: with a limit of 65536, a field of 70000
        // bytes is stored as 65537, which CheckRow then finds too long.
        const auto append = [&](char c) {
            if (field.size() <= m_maxFieldBytes)
                field += c;
        };
        // A field past the limit is counted but not stored, and the clear drops its text before
        // the next one starts.
        const auto endField = [&] {
            if (fields.size() < m_maxFields)
                fields.push_back(std::move(field));
            ++m_fieldCount;
            field.clear();
            afterQuote = false;
        };
        // A fault is noted and the loop runs on to the record's end, so that the next call starts
        // on a fresh record. For "say ""hi""" the first quote opens the field, each doubled quote
        // adds one, and the last closes it, giving say "hi".
        for (int c; (c = Peek()) >= 0;) {
            Advance(1);
            if (quoted) {
                if (c == '"') {
                    // Peek refills the block when needed, so a doubled quote split between two
                    // blocks is still seen as a pair.
                    if (Peek() == '"') {
                        append('"');
                        Advance(1);
                    } else {
                        quoted = false;
                        afterQuote = true;
                    }
                } else {
                    // A line break inside quotes is data, yet it must be counted for later records
                    // to report their true line.
                    if (c == '\n')
                        ++m_line;
                    append(static_cast<char>(c));
                }
                continue;
            }
            if (c == ',') {
                endField();
                continue;
            }
            // CR LF counts as one line end; either byte alone ends the record too.
            if (c == '\r' || c == '\n') {
                if (c == '\r' && Peek() == '\n')
                    Advance(1);
                ++m_line;
                endField();
                return Outcome(std::move(error));
            }
            if (afterQuote) {
                if (error.empty())
                    error = "text after a closing quote";
                continue;
            }
            // A quote opens a quoted field only as its first byte; after a leading blank it is an
            // error.
            if (c == '"') {
                if (field.empty()) {
                    quoted = true;
                    continue;
                }
                if (error.empty())
                    error = "a quote inside an unquoted field";
                continue;
            }
            append(static_cast<char>(c));
        }
        // The search for the closing quote has consumed the rest of the stream, so no record
        // follows this failure.
        if (quoted)
            return Fail("a quoted field is not closed before the end of the file");
        // The last record may lack a line break. Callers ask AtEnd first, because a call at the
        // very end would yield one empty field.
        endField();
        return Outcome(std::move(error));
    }

private:
    static Result<void> Outcome(std::string error)
    {
        if (error.empty())
            return {};
        return Fail(std::move(error));
    }

    // The next byte (0..255), or -1 at the end of the stream.
    int Peek()
    {
        if (m_next == m_end && !Fill(1))
            return -1;
        // Through unsigned char, so that bytes from 0x80 up stay distinct from the -1 that marks
        // the end.
        return static_cast<unsigned char>(m_block[m_next]);
    }
    // The bytes must already wait in the block. Line counting is left to Next.
    void Advance(std::size_t n)
    {
        m_next += n;
        m_pos += n;
    }
    // Makes at least `n` bytes wait in the block when the stream has them.
    bool Fill(std::size_t n)
    {
        if (m_end - m_next >= n)
            return true;
        // Unread bytes slide to the front to make room behind them, so `n` must not exceed the
        // block's size. A short read sets the stream's fail state, which ends the loop after
        // gcount has added what did arrive.
        std::copy(m_block.begin() + static_cast<std::ptrdiff_t>(m_next),
                  m_block.begin() + static_cast<std::ptrdiff_t>(m_end), m_block.begin());
        m_end -= m_next;
        m_next = 0;
        while (m_end < n && m_in) {
            m_in.read(m_block.data() + m_end, static_cast<std::streamsize>(m_block.size() - m_end));
            m_end += static_cast<std::size_t>(m_in.gcount());
        }
        return m_end - m_next >= n;
    }

    std::istream& m_in;
    std::vector<char> m_block;
    std::size_t m_next = 0; // in the block
    std::size_t m_end = 0;
    std::size_t m_pos = 0; // in the stream
    std::size_t m_line = 1;
    std::size_t m_fieldCount = 0;
    // These defaults hold for the header, read before its width is known.
    std::size_t m_maxFields = 64;
    std::size_t m_maxFieldBytes = MaxDescriptionBytes;
};

// Which field holds each of Columns.
using ColumnIndex = std::array<std::size_t, ColumnCount>;

// The header's columns, or what is wrong with them: each known column exactly once.
Result<ColumnIndex> ColumnsOf(const std::vector<std::string>& header)
{
    constexpr std::size_t Unset = std::numeric_limits<std::size_t>::max();
    ColumnIndex index;
    index.fill(Unset);
    // Columns may come in any order: a header starting "Title,ID" gives index[4] = 0 and index[0]
    // = 1. As unknown and repeated names are refused, a header that passes has exactly eight
    // fields.
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = Lower(TrimBlanks(header[i]));
        const auto it = std::find(std::begin(Columns), std::end(Columns), name);
        if (it == std::end(Columns))
            return Fail("unknown column " + Quoted(header[i]));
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
    // Needs a record as wide as the header; ParseSitesCsv compares the counts before calling.
    const auto field = [&](std::size_t column) -> const std::string& {
        return fields[index[column]];
    };
    constexpr std::pair<std::size_t, std::size_t> Limits[] = {
        {4, MaxTitleBytes}, {5, MaxDescriptionBytes}, {6, MaxImageNameBytes}, {7, MaxDevKeysBytes}};
    // Lengths come before the UTF-8 check, because an overlong field was cut by the reader,
    // perhaps inside a character, and would be reported for the wrong reason.
    for (const auto& [column, limit] : Limits)
        if (field(column).size() > limit)
            return Fail(std::string(Columns[column]) + " is longer than " + std::to_string(limit) +
                        " bytes");
    for (const std::string& f : fields)
        if (!IsValidUtf8(f))
            return Fail("text that is not UTF-8");
    // PostgreSQL's text cannot hold a NUL and SQLite's can: refused here, so that a list that
    // one backend takes the other takes too.
    for (std::size_t column = 0; column < ColumnCount; ++column)
        if (field(column).find('\0') != std::string::npos)
            return Fail(std::string(Columns[column]) + " holds a NUL byte");
    const auto key = StrictInt64(TrimBlanks(field(0)));
    if (!key || *key < 1)
        return Fail("id " + Quoted(field(0)) + " is not a positive integer");
    // Unlike the id, a group may be zero or negative.
    const auto group = StrictInt64(TrimBlanks(field(1)));
    if (!group)
        return Fail("groupid " + Quoted(field(1)) + " is not an integer");
    const auto lat = StrictDouble(TrimBlanks(field(2)));
    if (!lat || *lat < -90.0 || *lat > 90.0)
        return Fail("latitude " + Quoted(field(2)) + " is not a number in -90..90");
    const auto lon = StrictDouble(TrimBlanks(field(3)));
    if (!lon || *lon < -180.0 || *lon > 180.0)
        return Fail("longitude " + Quoted(field(3)) + " is not a number in -180..180");
    const std::string& image = field(6);
    if (!image.empty() && !IsSafePictureName(image) && !IsWebUrl(image))
        return Fail("imagename " + Quoted(image) +
                    " is neither a bare file name nor an http(s) URL");
    // wireId and source keep their defaults; ImportSitesFile assigns the wire ids afterwards.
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

std::size_t ParseSitesCsv(std::istream& in, std::vector<Site>& sites,
                          std::vector<ImportProblem>& problems,
                          const std::function<void(std::size_t)>& progress)
{
    std::size_t bad = 0;
    // Counting goes on past the cap: the 1001st bad row raises the returned number but adds no
    // entry.
    const auto problem = [&](std::size_t line, std::string reason) {
        if (++bad <= MaxProblemsKept)
            problems.push_back({line, std::move(reason)});
    };
    CsvReader reader(in);
    std::vector<std::string> fields;
    std::size_t line = 0;
    if (reader.AtEnd()) {
        problems.push_back({0, in.bad()
                                   ? std::string("the file cannot be read")
                                   : std::string("the file is empty: a header line is expected")});
        return 1;
    }
    if (const auto header = reader.Next(fields, line); !header) {
        problems.push_back({line, "header: " + header.Error()});
        return 1;
    }
    const auto index = ColumnsOf(fields);
    if (!index) {
        problems.push_back({line, "header: " + index.Error()});
        return 1;
    }
    const std::size_t width = fields.size();
    // With eight columns at most nine fields are stored, while FieldCount still gives the true
    // number for the message.
    reader.Limit(width + 1, MaxDescriptionBytes);

    std::unordered_map<std::int64_t, std::size_t> lineOfKey;
    std::size_t rows = 0;
    while (!reader.AtEnd()) {
        const auto read = reader.Next(fields, line);
        // Stands before the checks so that bad and blank records move the progress on too.
        if (progress && ++rows % 8192 == 0)
            progress(reader.Position());
        if (!read) {
            problem(line, read.Error());
            continue;
        }
        // A line holding only "" counts as blank as well, since the quotes are gone by now.
        if (reader.FieldCount() == 1 && fields[0].empty())
            continue; // blank line
        if (reader.FieldCount() != width) {
            problem(line, "expected " + std::to_string(width) + " fields, found " +
                              std::to_string(reader.FieldCount()));
            continue;
        }
        auto site = CheckRow(fields, *index);
        if (!site) {
            problem(line, site.Error());
            continue;
        }
        // Only rows that passed CheckRow claim their id. emplace leaves an existing entry alone,
        // so a third duplicate also names the first line.
        const auto [it, inserted] = lineOfKey.emplace(site->key, line);
        if (!inserted) {
            problem(line, "id " + std::to_string(site->key) + " is already on line " +
                              std::to_string(it->second));
            continue;
        }
        sites.push_back(std::move(*site));
    }
    // A read error ends the loop just like the end of the file. Without this entry ImportSitesFile
    // would take the part read for the whole list and replace the stored sites with it.
    if (reader.Failed())
        problem(0, "the file cannot be read to its end");
    // A last call gives the final position, even for a list under 8192 records.
    if (progress)
        progress(reader.Position());
    return bad;
}

std::size_t ParseSitesCsv(std::string_view text, std::vector<Site>& sites,
                          std::vector<ImportProblem>& problems,
                          const std::function<void(std::size_t)>& progress)
{
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    return ParseSitesCsv(in, sites, problems, progress);
}

} // namespace kelvo
