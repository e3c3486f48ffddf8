#include "server/SiteIndex.h"

#include "server/Geo.h"
#include "server/Near.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <thread>
#include <utility>

namespace kelvo {
namespace {

// Sites are kept in Hilbert-curve order, so that neighbours on the earth are neighbours in
// memory, and a packed R-tree sits over them: each leaf box covers `Fanout` consecutive sites,
// each box above it `Fanout` consecutive boxes of the level below. Everything is flat arrays,
// so that the whole index can be written out and read back as it is.
constexpr std::uint32_t Fanout = 16;

// What a near query reads of every candidate, in one place so that a candidate costs one
// cache line.
struct Hot
{
    double latitude;
    double longitude;
    std::int64_t groupId;
    std::int64_t key;
};

// Single precision, half the room of a double: the prefilter margin covers the
// rounding and the exact distance is taken on the stored doubles.
struct NodeBox
{
    float minLon, minLat, maxLon, maxLat;
};

// A site's position as the tree rounds it (to the nearest float, as the database indexes do):
// what a leaf's scan reads first, two cache lines for a whole leaf.
struct FloatPoint
{
    float lon, lat;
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

// The same, on bytes not yet trusted: false when a text runs past `end`.
bool SkipText(const char*& p, const char* end)
{
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        if (p == end || shift > 56)
            return false;
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    if (n > static_cast<std::size_t>(end - p))
        return false;
    p += n;
    return true;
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

NodeBox Empty()
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    return NodeBox{inf, inf, -inf, -inf};
}

void Extend(NodeBox& box, const NodeBox& other)
{
    box.minLon = std::min(box.minLon, other.minLon);
    box.minLat = std::min(box.minLat, other.minLat);
    box.maxLon = std::max(box.maxLon, other.maxLon);
    box.maxLat = std::max(box.maxLat, other.maxLat);
}

bool Holds(const NodeBox& outer, const NodeBox& inner)
{
    return outer.minLon <= inner.minLon && outer.minLat <= inner.minLat &&
           outer.maxLon >= inner.maxLon && outer.maxLat >= inner.maxLat;
}

bool Meets(const NodeBox& a, const NodeBox& b)
{
    return a.minLon <= b.maxLon && b.minLon <= a.maxLon && a.minLat <= b.maxLat &&
           b.minLat <= a.maxLat;
}

FloatPoint Rounded(const Hot& h)
{
    return FloatPoint{static_cast<float>(h.longitude), static_cast<float>(h.latitude)};
}

NodeBox PointBox(const Hot& h)
{
    const FloatPoint p = Rounded(h);
    return NodeBox{p.lon, p.lat, p.lon, p.lat};
}

bool Inside(const FloatPoint& p, const NodeBox& box)
{
    return box.minLon <= p.lon && p.lon <= box.maxLon && box.minLat <= p.lat && p.lat <= box.maxLat;
}

// Where each level of the tree starts among the boxes, leaves first, and the end: fixed by the
// number of sites alone.
std::vector<std::size_t> LevelStarts(std::size_t sites)
{
    std::vector<std::size_t> starts{0};
    std::size_t below = sites;
    while (below > 1 || (below == 1 && starts.size() == 1)) {
        const std::size_t boxes = (below + Fanout - 1) / Fanout;
        starts.push_back(starts.back() + boxes);
        below = boxes;
    }
    return starts;
}

} // namespace

struct SiteIndex::Data
{
    // What the queries read: views of the arrays below, or of a loaded image.
    std::span<const Hot> hot;
    std::span<const std::uint16_t> wireIds;
    std::span<const std::uint64_t> textAt; // where each site's texts start in `texts`
    std::string_view texts;
    std::span<const std::uint32_t> byGroup; // site numbers by (group, key)
    std::span<const NodeBox> boxes;         // every level of the tree, the leaves' first
    std::vector<std::size_t> levels;        // LevelStarts(hot.size())
    std::vector<FloatPoint> points; // Rounded(hot[i]), made from hot whether built or loaded

    void RoundPoints()
    {
        points.resize(hot.size());
        for (std::size_t i = 0; i < hot.size(); ++i)
            points[i] = Rounded(hot[i]);
    }

    // A built index owns these; a loaded one its image.
    std::vector<Hot> ownHot;
    std::vector<std::uint16_t> ownWireIds;
    std::vector<std::uint64_t> ownTextAt;
    std::string ownTexts;
    std::vector<std::uint32_t> ownByGroup;
    std::vector<NodeBox> ownBoxes;
    ImageBytes image;

    void ViewOwned()
    {
        hot = ownHot;
        wireIds = ownWireIds;
        textAt = ownTextAt;
        texts = ownTexts;
        byGroup = ownByGroup;
        boxes = ownBoxes;
        levels = LevelStarts(hot.size());
        RoundPoints();
    }
};

SiteIndex::SiteIndex() : m_data(std::make_unique<Data>()) {}
SiteIndex::~SiteIndex() = default;

SiteIndex::Builder::Builder() : m_index(new SiteIndex) {}
SiteIndex::Builder::~Builder() = default;

void SiteIndex::Builder::Reserve(std::size_t count)
{
    Data& d = *m_index->m_data;
    d.ownHot.reserve(count);
    d.ownWireIds.reserve(count);
    d.ownTextAt.reserve(count);
}

void SiteIndex::Builder::Add(const Site& site)
{
    Data& d = *m_index->m_data;
    d.ownHot.push_back(Hot{site.latitude, site.longitude, site.groupId, site.key});
    d.ownWireIds.push_back(static_cast<std::uint16_t>(site.wireId));
    d.ownTextAt.push_back(d.ownTexts.size());
    AppendText(d.ownTexts, site.title);
    AppendText(d.ownTexts, site.description);
    AppendText(d.ownTexts, site.imageName);
    AppendText(d.ownTexts, site.devKeys);
}

namespace {

// `values` put in `order`, one array at a time, so that only one extra copy is ever held.
template <typename T> void Permute(std::vector<T>& values, const std::vector<std::uint32_t>& order)
{
    std::vector<T> sorted;
    sorted.reserve(order.size());
    for (const std::uint32_t i : order)
        sorted.push_back(values[i]);
    values = std::move(sorted);
}

} // namespace

namespace {

// The sites' numbers in (group, key) order. Sorted by value, not through the numbers: at 10^7
// sites that is several times faster than a comparison that looks each site up.
std::vector<std::uint32_t> GroupOrder(const std::vector<Hot>& hot)
{
    struct Entry
    {
        std::int64_t groupId, key;
        std::uint32_t site;
    };
    std::vector<Entry> entries(hot.size());
    for (std::uint32_t i = 0; i < hot.size(); ++i)
        entries[i] = {hot[i].groupId, hot[i].key, i};
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.groupId != b.groupId ? a.groupId < b.groupId : a.key < b.key;
    });
    std::vector<std::uint32_t> order(hot.size());
    for (std::uint32_t i = 0; i < hot.size(); ++i)
        order[i] = entries[i].site;
    return order;
}

// The sites' numbers along the Hilbert curve, ties by key.
std::vector<std::uint32_t> CurveOrder(const std::vector<Hot>& hot)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> curve(hot.size());
    for (std::uint32_t i = 0; i < hot.size(); ++i)
        curve[i] = {HilbertIndex(hot[i].latitude, hot[i].longitude), i};
    std::sort(curve.begin(), curve.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : hot[a.second].key < hot[b.second].key;
    });
    std::vector<std::uint32_t> order(hot.size());
    for (std::uint32_t i = 0; i < hot.size(); ++i)
        order[i] = curve[i].second;
    return order;
}

} // namespace

std::shared_ptr<const SiteIndex> SiteIndex::Builder::Finish()
{
    Data& d = *m_index->m_data;
    const auto count = static_cast<std::uint32_t>(d.ownHot.size());
    // The two orders are independent: the group order is sorted meanwhile, on the sites as they
    // were added, and renumbered afterwards.
    std::vector<std::uint32_t> byGroup;
    std::thread groups([&] { byGroup = GroupOrder(d.ownHot); });
    const std::vector<std::uint32_t> order = CurveOrder(d.ownHot);
    groups.join();
    {
        std::vector<std::uint32_t> placeOf(count);
        for (std::uint32_t i = 0; i < count; ++i)
            placeOf[order[i]] = i;
        for (std::uint32_t& site : byGroup)
            site = placeOf[site];
        d.ownByGroup = std::move(byGroup);
    }
    Permute(d.ownHot, order);
    Permute(d.ownWireIds, order);
    {
        // The texts follow in the same order, so that a site's neighbours' texts are near its own.
        std::string texts;
        texts.reserve(d.ownTexts.size());
        std::vector<std::uint64_t> textAt(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t site = order[i];
            const std::size_t end = site + 1 < count ? d.ownTextAt[site + 1] : d.ownTexts.size();
            textAt[i] = texts.size();
            texts.append(d.ownTexts, d.ownTextAt[site], end - d.ownTextAt[site]);
        }
        d.ownTexts = std::move(texts);
        d.ownTextAt = std::move(textAt);
    }
    const std::vector<std::size_t> levels = LevelStarts(count);
    d.ownBoxes.assign(levels.back(), Empty());
    for (std::uint32_t i = 0; i < count; ++i)
        Extend(d.ownBoxes[i / Fanout], PointBox(d.ownHot[i]));
    for (std::size_t level = 1; level + 1 < levels.size(); ++level) {
        for (std::size_t j = levels[level - 1]; j < levels[level]; ++j)
            Extend(d.ownBoxes[levels[level] + (j - levels[level - 1]) / Fanout], d.ownBoxes[j]);
    }
    d.ViewOwned();
    std::shared_ptr<const SiteIndex> index(m_index.release());
    m_index.reset(new SiteIndex);
    return index;
}

Site SiteIndex::SiteAt(std::uint32_t i) const
{
    const View v = ViewAt(i);
    Site site;
    site.key = v.key;
    site.wireId = v.wireId;
    site.groupId = v.groupId;
    site.latitude = v.latitude;
    site.longitude = v.longitude;
    site.title = v.title;
    site.description = v.description;
    site.imageName = v.imageName;
    site.devKeys = v.devKeys;
    return site;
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
    if (d.hot.empty())
        return;
    const std::size_t top = d.levels.size() - 2;
    // Depth-first; a level holds at most Fanout - 1 boxes still to look at, and the top one box.
    struct Pending
    {
        std::size_t level, box;
    };
    Pending stack[16 * Fanout]; // a 32-bit count of sites makes at most 9 levels
    // The rule rounds to whole feet, so a site up to half a foot beyond `feet` is in; near a
    // pole the degree margin is worth far less than that across the meridians.
    for (const Box& box : BoundingBoxes(lat, lon, feet + 0.5, PrefilterMarginDegrees)) {
        const NodeBox query{Down(box.minLon), Down(box.minLat), Up(box.maxLon), Up(box.maxLat)};
        // Only boxes that meet the query go on the stack.
        std::size_t depth = 0;
        for (std::size_t j = d.levels[top]; j < d.levels[top + 1]; ++j)
            if (Meets(d.boxes[j], query))
                stack[depth++] = {top, j - d.levels[top]};
        while (depth > 0) {
            const auto [level, j] = stack[--depth];
            if (level > 0) {
                const NodeBox* below = d.boxes.data() + d.levels[level - 1];
                const std::size_t last =
                    std::min(d.levels[level] - d.levels[level - 1], (j + 1) * Fanout);
                for (std::size_t child = j * Fanout; child < last; ++child)
                    if (Meets(below[child], query))
                        stack[depth++] = {level - 1, child};
                continue;
            }
            const auto last = static_cast<std::uint32_t>(std::min(d.hot.size(), (j + 1) * Fanout));
            for (auto i = static_cast<std::uint32_t>(j * Fanout); i < last; ++i) {
                if (!Inside(d.points[i], query))
                    continue;
                const Hot& h = d.hot[i];
                if (h.groupId != groupId)
                    continue;
                const std::int64_t distance =
                    NearDistanceFeet(lat, lon, feet, h.latitude, h.longitude);
                if (distance >= 0) {
                    out.push_back(Hit{i, distance});
                    // What ViewAt reads of it lies elsewhere in memory: fetched while the rest
                    // of the search goes on, the answer does not wait on it.
                    __builtin_prefetch(&d.wireIds[i]);
                    __builtin_prefetch(&d.textAt[i]);
                }
            }
        }
    }
    // The near rule's order: farthest first, ties by key, a site two boxes gave once.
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
    if (d.image.Size() > 0)
        return d.image.Size() + d.points.capacity() * sizeof(FloatPoint);
    return d.ownHot.capacity() * sizeof(Hot) + d.ownWireIds.capacity() * sizeof(std::uint16_t) +
           d.ownTextAt.capacity() * sizeof(std::uint64_t) + d.ownTexts.capacity() +
           d.ownByGroup.capacity() * sizeof(std::uint32_t) +
           d.ownBoxes.capacity() * sizeof(NodeBox) + d.points.capacity() * sizeof(FloatPoint);
}

// The image: a header, then the arrays as they lie in memory, each at an offset that keeps its
// alignment. It is read on the machine that wrote it or on one of the same make (the header
// says which), and checked whole before use, so that damaged bytes are refused rather than
// followed.
namespace {

constexpr std::string_view ImageMagic = "kelvo-site-index 1\n";
constexpr std::uint32_t ByteOrderMark = 0x01020304;

struct ImageHeader
{
    char magic[ImageMagic.size()];
    std::uint32_t byteOrder;
    std::uint32_t hotBytes; // sizeof(Hot), sizeof(NodeBox) in the high half
    std::uint64_t sites;
    std::uint64_t textBytes;
};

constexpr std::size_t Aligned(std::size_t n)
{
    return (n + 7) / 8 * 8;
}

std::uint32_t Shapes()
{
    return static_cast<std::uint32_t>(sizeof(Hot) | sizeof(NodeBox) << 16);
}

// Where each array starts in an image of `sites` sites, and its end.
struct Layout
{
    std::size_t hot, wireIds, textAt, byGroup, boxes, texts, end;

    Layout(std::uint64_t sites, std::uint64_t textBytes, std::size_t boxCount)
    {
        hot = Aligned(sizeof(ImageHeader));
        wireIds = hot + Aligned(sites * sizeof(Hot));
        textAt = wireIds + Aligned(sites * sizeof(std::uint16_t));
        byGroup = textAt + Aligned(sites * sizeof(std::uint64_t));
        boxes = byGroup + Aligned(sites * sizeof(std::uint32_t));
        texts = boxes + Aligned(boxCount * sizeof(NodeBox));
        end = texts + textBytes;
    }
};

template <typename T> void Place(std::string& out, std::size_t at, std::span<const T> values)
{
    if (!values.empty())
        std::memcpy(out.data() + at, values.data(), values.size_bytes());
}

template <typename T>
std::span<const T> Span(const ImageBytes& image, std::size_t at, std::size_t n)
{
    return {reinterpret_cast<const T*>(image.Data() + at), n};
}

} // namespace

void SiteIndex::AppendImage(std::string& out) const
{
    const Data& d = *m_data;
    const Layout layout(d.hot.size(), d.texts.size(), d.boxes.size());
    const std::size_t start = out.size();
    out.resize(start + layout.end);
    ImageHeader header{};
    std::memcpy(header.magic, ImageMagic.data(), ImageMagic.size());
    header.byteOrder = ByteOrderMark;
    header.hotBytes = Shapes();
    header.sites = d.hot.size();
    header.textBytes = d.texts.size();
    std::memcpy(out.data() + start, &header, sizeof header);
    Place(out, start + layout.hot, d.hot);
    Place(out, start + layout.wireIds, d.wireIds);
    Place(out, start + layout.textAt, d.textAt);
    Place(out, start + layout.byGroup, d.byGroup);
    Place(out, start + layout.boxes, d.boxes);
    Place(out, start + layout.texts, std::span<const char>(d.texts));
}

Result<std::shared_ptr<const SiteIndex>> SiteIndex::FromImage(std::string_view image)
{
    return FromImage(ImageBytes::Copy(image));
}

Result<std::shared_ptr<const SiteIndex>> SiteIndex::FromImage(ImageBytes image)
{
    ImageHeader header{};
    if (image.Size() < sizeof header)
        return Fail("site index image: too short");
    std::memcpy(&header, image.Data(), sizeof header);
    if (std::string_view(header.magic, ImageMagic.size()) != ImageMagic)
        return Fail("site index image: not one of this version");
    if (header.byteOrder != ByteOrderMark || header.hotBytes != Shapes())
        return Fail("site index image: written on a machine of another make");
    if (header.sites > std::numeric_limits<std::uint32_t>::max() || header.textBytes > image.Size())
        return Fail("site index image: bad sizes");
    const auto sites = static_cast<std::size_t>(header.sites);
    std::vector<std::size_t> levels = LevelStarts(sites);
    const Layout layout(sites, header.textBytes, levels.back());
    if (layout.end != image.Size())
        return Fail("site index image: its size does not match its sites");
    // Arrays are read in place; the allocator's alignment is the image's.
    if (reinterpret_cast<std::uintptr_t>(image.Data()) % alignof(Hot) != 0)
        return Fail("site index image: misaligned");

    std::unique_ptr<SiteIndex> index(new SiteIndex);
    Data& d = *index->m_data;
    d.image = std::move(image);
    const ImageBytes& bytes = d.image;
    d.hot = Span<Hot>(bytes, layout.hot, sites);
    d.wireIds = Span<std::uint16_t>(bytes, layout.wireIds, sites);
    d.textAt = Span<std::uint64_t>(bytes, layout.textAt, sites);
    d.byGroup = Span<std::uint32_t>(bytes, layout.byGroup, sites);
    d.boxes = Span<NodeBox>(bytes, layout.boxes, levels.back());
    d.texts = std::string_view(bytes.Data() + layout.texts, header.textBytes);
    d.levels = std::move(levels);

    // Every place a query follows must be inside the image, and every box must hold what lies
    // under it, or a query could miss a site. (Damage that leaves every place inside, such as a
    // changed text, gives wrong answers as a damaged row would; the database's own checks are
    // there for that.)
    // The texts lie one site after another, in the sites' order.
    const char* textEnd = d.texts.data() + d.texts.size();
    const char* p = d.texts.data();
    for (std::size_t i = 0; i < sites; ++i) {
        if (d.textAt[i] != static_cast<std::size_t>(p - d.texts.data()))
            return Fail("site index image: the texts are out of place");
        for (int t = 0; t < 4; ++t)
            if (!SkipText(p, textEnd))
                return Fail("site index image: a text outside the image");
        if (!std::isfinite(d.hot[i].latitude) || !std::isfinite(d.hot[i].longitude) ||
            !Holds(d.boxes[i / Fanout], PointBox(d.hot[i])))
            return Fail("site index image: a site outside its box");
        if (d.byGroup[i] >= sites)
            return Fail("site index image: a site number outside the list");
    }
    for (std::size_t level = 1; level + 1 < d.levels.size(); ++level) {
        for (std::size_t j = d.levels[level - 1]; j < d.levels[level]; ++j) {
            const std::size_t parent = d.levels[level] + (j - d.levels[level - 1]) / Fanout;
            if (!Holds(d.boxes[parent], d.boxes[j]))
                return Fail("site index image: a box outside its parent");
        }
    }
    d.RoundPoints();
    return std::shared_ptr<const SiteIndex>(std::move(index));
}

} // namespace kelvo
