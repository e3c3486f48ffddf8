#include "server/SiteIndex.h"

#include "server/Geo.h"
#include "server/Near.h"

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace kelvo {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

// Single precision, as SQLite's R*Tree and PostGIS keep them: the prefilter margin covers the
// rounding and the exact distance is taken on the stored doubles.
using Point = bg::model::point<float, 2, bg::cs::cartesian>; // longitude, latitude
using Entry = std::pair<Point, std::uint32_t>;
using Tree = bgi::rtree<Entry, bgi::quadratic<16>>;
using QueryBox = bg::model::box<Point>;

// What a near query reads of every candidate, in one place so that a candidate costs one
// cache line.
struct Hot
{
    double latitude;
    double longitude;
    std::int64_t groupId;
    std::int64_t key;
};

// A site's four texts, each prefixed by its length (7 bits a byte, the high bit for "more").
void AppendText(std::string& out, const std::string& text)
{
    auto n = text.size();
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    out += text;
}

std::string ReadText(const char*& p)
{
    std::size_t n = 0;
    int shift = 0;
    for (;;) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
        shift += 7;
    }
    std::string text(p, n);
    p += n;
    return text;
}

float Down(double v)
{
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity())
                                      : f;
}

float Up(double v)
{
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}

} // namespace

struct SiteIndex::Data
{
    std::vector<Hot> hot;
    std::vector<std::uint16_t> wireIds;
    std::vector<std::uint64_t> textAt; // where each site's texts start in `texts`
    std::string texts;
    std::vector<std::uint32_t> byGroup; // site numbers by (group, key)
    Tree tree;
};

SiteIndex::SiteIndex() : m_data(std::make_unique<Data>()) {}
SiteIndex::~SiteIndex() = default;

SiteIndex::Builder::Builder() : m_index(new SiteIndex) {}
SiteIndex::Builder::~Builder() = default;

void SiteIndex::Builder::Reserve(std::size_t count)
{
    Data& d = *m_index->m_data;
    d.hot.reserve(count);
    d.wireIds.reserve(count);
    d.textAt.reserve(count);
}

void SiteIndex::Builder::Add(const Site& site)
{
    Data& d = *m_index->m_data;
    d.hot.push_back(Hot{site.latitude, site.longitude, site.groupId, site.key});
    d.wireIds.push_back(static_cast<std::uint16_t>(site.wireId));
    d.textAt.push_back(d.texts.size());
    AppendText(d.texts, site.title);
    AppendText(d.texts, site.description);
    AppendText(d.texts, site.imageName);
    AppendText(d.texts, site.devKeys);
}

std::shared_ptr<const SiteIndex> SiteIndex::Builder::Finish()
{
    Data& d = *m_index->m_data;
    const auto count = static_cast<std::uint32_t>(d.hot.size());
    {
        std::vector<Entry> entries;
        entries.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            entries.emplace_back(Point(static_cast<float>(d.hot[i].longitude),
                                       static_cast<float>(d.hot[i].latitude)),
                                 i);
        // The range constructor packs the tree in bulk (sort-tile-recursive): full nodes, few
        // overlaps, built in one pass.
        d.tree = Tree(entries.begin(), entries.end());
    }
    d.byGroup.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
        d.byGroup[i] = i;
    std::sort(d.byGroup.begin(), d.byGroup.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Hot& x = d.hot[a];
        const Hot& y = d.hot[b];
        return x.groupId != y.groupId ? x.groupId < y.groupId : x.key < y.key;
    });
    d.texts.shrink_to_fit();
    std::shared_ptr<const SiteIndex> index(m_index.release());
    m_index.reset(new SiteIndex);
    return index;
}

Site SiteIndex::SiteAt(std::uint32_t i) const
{
    const Data& d = *m_data;
    Site site;
    site.key = d.hot[i].key;
    site.wireId = d.wireIds[i];
    site.groupId = d.hot[i].groupId;
    site.latitude = d.hot[i].latitude;
    site.longitude = d.hot[i].longitude;
    const char* p = d.texts.data() + d.textAt[i];
    site.title = ReadText(p);
    site.description = ReadText(p);
    site.imageName = ReadText(p);
    site.devKeys = ReadText(p);
    return site;
}

std::string_view ViewText(const char*& p)
{
    std::size_t n = 0;
    int shift = 0;
    for (;;) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
        shift += 7;
    }
    const std::string_view text(p, n);
    p += n;
    return text;
}

SiteIndex::View SiteIndex::ViewAt(std::uint32_t i) const
{
    const Data& d = *m_data;
    View site;
    site.key = d.hot[i].key;
    site.wireId = d.wireIds[i];
    site.groupId = d.hot[i].groupId;
    site.latitude = d.hot[i].latitude;
    site.longitude = d.hot[i].longitude;
    const char* p = d.texts.data() + d.textAt[i];
    site.title = ViewText(p);
    site.description = ViewText(p);
    site.imageName = ViewText(p);
    site.devKeys = ViewText(p);
    return site;
}

void SiteIndex::FindNearHits(double lat, double lon, double feet, std::int64_t groupId,
                             std::vector<Hit>& out) const
{
    const Data& d = *m_data;
    out.clear();
    std::vector<Entry> candidates;
    // The rule rounds to whole feet, so a site up to half a foot beyond `feet` is in; near a
    // pole the degree margin is worth far less than that across the meridians.
    for (const Box& box : BoundingBoxes(lat, lon, feet + 0.5, PrefilterMarginDegrees)) {
        candidates.clear();
        const QueryBox query(Point(Down(box.minLon), Down(box.minLat)),
                             Point(Up(box.maxLon), Up(box.maxLat)));
        d.tree.query(bgi::intersects(query), std::back_inserter(candidates));
        for (const auto& [point, i] : candidates) {
            const Hot& h = d.hot[i];
            if (h.groupId != groupId)
                continue;
            const std::int64_t distance = NearDistanceFeet(lat, lon, feet, h.latitude, h.longitude);
            if (distance >= 0)
                out.push_back(Hit{i, distance});
        }
    }
    // The near rule's order (SortNear): farthest first, ties by key, a site two boxes gave once.
    std::sort(out.begin(), out.end(), [&](const Hit& a, const Hit& b) {
        if (a.distanceFeet != b.distanceFeet)
            return a.distanceFeet > b.distanceFeet;
        return d.hot[a.site].key > d.hot[b.site].key;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Hit& a, const Hit& b) { return a.site == b.site; }),
              out.end());
}

std::vector<NearSite> SiteIndex::FindNear(double lat, double lon, double feet,
                                          std::int64_t groupId) const
{
    std::vector<Hit> hits;
    FindNearHits(lat, lon, feet, groupId, hits);
    std::vector<NearSite> out;
    out.reserve(hits.size());
    for (const Hit& hit : hits)
        out.push_back(NearSite{SiteAt(hit.site), hit.distanceFeet});
    return out;
}

namespace {

constexpr std::string_view ImageMagic = "kelvo-site-index 0\n";

template <typename T> void Put(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T> bool Take(std::string_view& in, T& value)
{
    if (in.size() < sizeof value)
        return false;
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

bool TakeText(std::string_view& in, std::string& text)
{
    std::uint64_t n = 0;
    if (!Take(in, n) || n > in.size())
        return false;
    text.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

} // namespace

void SiteIndex::AppendImage(std::string& out) const
{
    out += ImageMagic;
    Put<std::uint64_t>(out, Size());
    for (std::uint32_t i = 0; i < Size(); ++i) {
        const View v = ViewAt(i);
        Put(out, v.key);
        Put<std::int32_t>(out, v.wireId);
        Put(out, v.groupId);
        Put(out, v.latitude);
        Put(out, v.longitude);
        for (const std::string_view text : {v.title, v.description, v.imageName, v.devKeys}) {
            Put<std::uint64_t>(out, text.size());
            out += text;
        }
    }
}

Result<std::shared_ptr<const SiteIndex>> SiteIndex::FromImage(std::string_view in)
{
    if (!in.starts_with(ImageMagic))
        return Fail("not a site index image of this version");
    in.remove_prefix(ImageMagic.size());
    std::uint64_t count = 0;
    if (!Take(in, count) || count > std::numeric_limits<std::uint32_t>::max())
        return Fail("site index image: bad site count");
    Builder builder;
    Site site;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t wireId = 0;
        if (!Take(in, site.key) || !Take(in, wireId) || !Take(in, site.groupId) ||
            !Take(in, site.latitude) || !Take(in, site.longitude) || !TakeText(in, site.title) ||
            !TakeText(in, site.description) || !TakeText(in, site.imageName) ||
            !TakeText(in, site.devKeys))
            return Fail("site index image: cut short");
        site.wireId = wireId;
        builder.Add(site);
    }
    if (!in.empty())
        return Fail("site index image: bytes after the last site");
    return builder.Finish();
}

std::vector<Site> SiteIndex::GroupBatch(std::int64_t groupId, std::int64_t afterKey,
                                        int limit) const
{
    const Data& d = *m_data;
    std::vector<Site> out;
    auto it = std::upper_bound(
        d.byGroup.begin(), d.byGroup.end(), std::pair(groupId, afterKey),
        [&](const std::pair<std::int64_t, std::int64_t>& value, std::uint32_t i) {
            const Hot& h = d.hot[i];
            return value.first != h.groupId ? value.first < h.groupId : value.second < h.key;
        });
    for (; it != d.byGroup.end() && static_cast<int>(out.size()) < limit; ++it) {
        if (d.hot[*it].groupId != groupId)
            break;
        out.push_back(SiteAt(*it));
    }
    return out;
}

std::size_t SiteIndex::Size() const
{
    return m_data->hot.size();
}

std::size_t SiteIndex::MemoryBytes() const
{
    const Data& d = *m_data;
    // A packed tree's leaves hold its entries; the inner nodes add about a fifteenth.
    const std::size_t tree = d.tree.size() * sizeof(Entry) * 16 / 15 + sizeof(Tree);
    return d.hot.capacity() * sizeof(Hot) + d.wireIds.capacity() * sizeof(std::uint16_t) +
           d.textAt.capacity() * sizeof(std::uint64_t) + d.texts.capacity() +
           d.byGroup.capacity() * sizeof(std::uint32_t) + tree;
}

} // namespace kelvo
