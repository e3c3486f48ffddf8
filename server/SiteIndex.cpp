#include "server/SiteIndex.h"

#include "server/Geo.h"
#include "server/Near.h"
#include "server/SiteIndexImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

namespace kelvo {
namespace {

constexpr std::uint32_t Fanout = SiteIndexImage::Fanout;

// A site's position as the tree rounds it: what a leaf's scan reads first, two cache lines for
// a whole leaf. Made from the image's sites, not stored with them.
struct FloatPoint
{
    float lon, lat;
};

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

bool Meets(const StoredBox& a, const StoredBox& b)
{
    return a.minLon <= b.maxLon && b.minLon <= a.maxLon && a.minLat <= b.maxLat &&
           b.minLat <= a.maxLat;
}

bool Inside(const FloatPoint& p, const StoredBox& box)
{
    return box.minLon <= p.lon && p.lon <= box.maxLon && box.minLat <= p.lat && p.lat <= box.maxLat;
}

// The sites' numbers in (group, key) order. Sorted by value, not through the numbers: at 10^7
// sites that is several times faster than a comparison that looks each site up.
std::vector<std::uint32_t> GroupOrder(const std::vector<StoredSite>& sites)
{
    struct Entry
    {
        std::int64_t groupId, key;
        std::uint32_t site;
    };
    std::vector<Entry> entries(sites.size());
    for (std::uint32_t i = 0; i < sites.size(); ++i)
        entries[i] = {sites[i].groupId, sites[i].key, i};
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.groupId != b.groupId ? a.groupId < b.groupId : a.key < b.key;
    });
    std::vector<std::uint32_t> order(sites.size());
    for (std::uint32_t i = 0; i < sites.size(); ++i)
        order[i] = entries[i].site;
    return order;
}

// The sites' numbers along the Hilbert curve, ties by key, so that neighbours on the earth are
// neighbours in memory.
std::vector<std::uint32_t> CurveOrder(const std::vector<StoredSite>& sites)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> curve(sites.size());
    for (std::uint32_t i = 0; i < sites.size(); ++i)
        curve[i] = {HilbertIndex(sites[i].latitude, sites[i].longitude), i};
    std::sort(curve.begin(), curve.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : sites[a.second].key < sites[b.second].key;
    });
    std::vector<std::uint32_t> order(sites.size());
    for (std::uint32_t i = 0; i < sites.size(); ++i)
        order[i] = curve[i].second;
    return order;
}

template <typename T> void Release(std::vector<T>& values)
{
    std::vector<T>().swap(values);
}

} // namespace

struct SiteIndex::Data
{
    explicit Data(SiteIndexImage from) : image(std::move(from))
    {
        points.reserve(image.Sites().size());
        for (const StoredSite& site : image.Sites()) {
            const StoredBox box = PointBox(site);
            points.push_back(FloatPoint{box.minLon, box.minLat});
        }
    }

    SiteIndexImage image;
    std::vector<FloatPoint> points; // where the tree puts image.Sites()[i]
};

// The sites as they were added, until Finish puts them in the image's order.
struct SiteIndex::Builder::Added
{
    std::vector<StoredSite> sites;
    std::vector<std::uint16_t> wireIds;
    std::vector<std::uint64_t> textAt;
    std::string texts;
};

SiteIndex::SiteIndex(SiteIndexImage image) : m_data(std::make_unique<Data>(std::move(image))) {}
SiteIndex::~SiteIndex() = default;

SiteIndex::Builder::Builder() : m_added(std::make_unique<Added>()) {}
SiteIndex::Builder::~Builder() = default;

void SiteIndex::Builder::Reserve(std::size_t count)
{
    m_added->sites.reserve(count);
    m_added->wireIds.reserve(count);
    m_added->textAt.reserve(count);
}

void SiteIndex::Builder::Add(const Site& site)
{
    Added& a = *m_added;
    a.sites.push_back(StoredSite{site.latitude, site.longitude, site.groupId, site.key});
    a.wireIds.push_back(static_cast<std::uint16_t>(site.wireId));
    a.textAt.push_back(a.texts.size());
    AppendStoredText(a.texts, site.title);
    AppendStoredText(a.texts, site.description);
    AppendStoredText(a.texts, site.imageName);
    AppendStoredText(a.texts, site.devKeys);
}

std::shared_ptr<const SiteIndex> SiteIndex::Builder::Finish()
{
    Added& a = *m_added;
    const auto count = static_cast<std::uint32_t>(a.sites.size());
    // The two orders are independent: the group order is sorted meanwhile, on the sites as they
    // were added, and renumbered afterwards.
    std::vector<std::uint32_t> byGroup;
    std::vector<std::uint32_t> order;
    std::exception_ptr groupsFailed; // out of memory there is thrown here, not off its thread
    {
        const std::jthread groups([&] {
            try {
                byGroup = GroupOrder(a.sites);
            } catch (...) {
                groupsFailed = std::current_exception();
            }
        });
        order = CurveOrder(a.sites); // joined however this ends
    }
    if (groupsFailed)
        std::rethrow_exception(groupsFailed);
    // Each array goes into the image in the curve's order and is dropped once there, so that at
    // most one array is held twice.
    SiteIndexImage image = SiteIndexImage::Write(count, a.texts.size(), [&](const auto& out) {
        for (std::uint32_t i = 0; i < count; ++i)
            out.sites[i] = a.sites[order[i]];
        Release(a.sites);
        for (std::uint32_t i = 0; i < count; ++i)
            out.wireIds[i] = a.wireIds[order[i]];
        Release(a.wireIds);
        // The texts follow in the same order, so that a site's neighbours' texts are near its own.
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t site = order[i];
            const std::size_t end = site + 1 < count ? a.textAt[site + 1] : a.texts.size();
            const std::size_t length = end - a.textAt[site];
            out.textAt[i] = at;
            std::memcpy(out.texts.data() + at, a.texts.data() + a.textAt[site], length);
            at += length;
        }
        Release(a.textAt);
        a.texts = std::string();
        std::vector<std::uint32_t> placeOf(count);
        for (std::uint32_t i = 0; i < count; ++i)
            placeOf[order[i]] = i;
        for (std::uint32_t i = 0; i < count; ++i)
            out.byGroup[i] = placeOf[byGroup[i]];
    });
    m_added = std::make_unique<Added>();
    return std::shared_ptr<const SiteIndex>(new SiteIndex(std::move(image)));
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
    const SiteIndexImage& image = m_data->image;
    const StoredSite& stored = image.Sites()[i];
    View site;
    site.key = stored.key;
    site.wireId = image.WireIds()[i];
    site.groupId = stored.groupId;
    site.latitude = stored.latitude;
    site.longitude = stored.longitude;
    const char* p = image.Texts().data() + image.TextAt()[i];
    site.title = ReadStoredText(p);
    site.description = ReadStoredText(p);
    site.imageName = ReadStoredText(p);
    site.devKeys = ReadStoredText(p);
    return site;
}

void SiteIndex::FindNearHits(double lat, double lon, double feet, std::int64_t groupId,
                             std::vector<Hit>& out) const
{
    const SiteIndexImage& image = m_data->image;
    const std::span<const StoredSite> sites = image.Sites();
    const std::span<const StoredBox> boxes = image.Boxes();
    const std::vector<std::size_t>& levels = image.Levels();
    const FloatPoint* points = m_data->points.data();
    out.clear();
    if (sites.empty())
        return;
    const std::size_t top = levels.size() - 2;
    // Depth-first; a level holds at most Fanout - 1 boxes still to look at, and the top one box.
    struct Pending
    {
        std::size_t level, box;
    };
    Pending stack[16 * Fanout]; // a 32-bit count of sites makes at most 9 levels
    // The rule rounds to whole feet, so a site up to half a foot beyond `feet` is in; near a
    // pole the degree margin is worth far less than that across the meridians.
    for (const Box& box : BoundingBoxes(lat, lon, feet + 0.5, PrefilterMarginDegrees)) {
        const StoredBox query{Down(box.minLon), Down(box.minLat), Up(box.maxLon), Up(box.maxLat)};
        // Only boxes that meet the query go on the stack.
        std::size_t depth = 0;
        for (std::size_t j = levels[top]; j < levels[top + 1]; ++j)
            if (Meets(boxes[j], query))
                stack[depth++] = {top, j - levels[top]};
        while (depth > 0) {
            const auto [level, j] = stack[--depth];
            if (level > 0) {
                const StoredBox* below = boxes.data() + levels[level - 1];
                const std::size_t last =
                    std::min(levels[level] - levels[level - 1], (j + 1) * Fanout);
                for (std::size_t child = j * Fanout; child < last; ++child)
                    if (Meets(below[child], query))
                        stack[depth++] = {level - 1, child};
                continue;
            }
            const auto last = static_cast<std::uint32_t>(std::min(sites.size(), (j + 1) * Fanout));
            for (auto i = static_cast<std::uint32_t>(j * Fanout); i < last; ++i) {
                if (!Inside(points[i], query))
                    continue;
                const StoredSite& s = sites[i];
                if (s.groupId != groupId)
                    continue;
                const std::int64_t distance =
                    NearDistanceFeet(lat, lon, feet, s.latitude, s.longitude);
                if (distance >= 0) {
                    out.push_back(Hit{i, distance});
                    // What ViewAt reads of it lies elsewhere in memory: fetched while the rest
                    // of the search goes on, the answer does not wait on it.
                    __builtin_prefetch(&image.WireIds()[i]);
                    __builtin_prefetch(&image.TextAt()[i]);
                }
            }
        }
    }
    // The near rule's order: farthest first, ties by key, a site two boxes gave once.
    std::sort(out.begin(), out.end(), [&](const Hit& a, const Hit& b) {
        if (a.distanceFeet != b.distanceFeet)
            return a.distanceFeet > b.distanceFeet;
        return sites[a.site].key > sites[b.site].key;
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
    const std::span<const StoredSite> sites = m_data->image.Sites();
    const std::span<const std::uint32_t> byGroup = m_data->image.ByGroup();
    std::vector<Site> out;
    auto it = std::upper_bound(
        byGroup.begin(), byGroup.end(), std::pair(groupId, afterKey),
        [&](const std::pair<std::int64_t, std::int64_t>& value, std::uint32_t i) {
            const StoredSite& s = sites[i];
            return value.first != s.groupId ? value.first < s.groupId : value.second < s.key;
        });
    for (; it != byGroup.end() && static_cast<int>(out.size()) < limit; ++it) {
        if (sites[*it].groupId != groupId)
            break;
        out.push_back(SiteAt(*it));
    }
    return out;
}

std::size_t SiteIndex::Size() const
{
    return m_data->image.Sites().size();
}

std::size_t SiteIndex::MemoryBytes() const
{
    return m_data->image.Bytes().Size() + m_data->points.capacity() * sizeof(FloatPoint);
}

void SiteIndex::AppendImage(std::string& out) const
{
    const std::string_view bytes = m_data->image.Bytes().View();
    const std::size_t start = out.size();
    out.resize(start + bytes.size());
    std::memcpy(out.data() + start, bytes.data(), bytes.size());
}

Result<std::shared_ptr<const SiteIndex>> SiteIndex::FromImage(std::string_view image)
{
    auto copy = ImageBytes::Copy(image);
    if (!copy)
        return Fail("site index image: " + copy.Error());
    return FromImage(std::move(*copy));
}

Result<std::shared_ptr<const SiteIndex>> SiteIndex::FromImage(ImageBytes image)
{
    auto checked = SiteIndexImage::Check(std::move(image));
    if (!checked)
        return checked.Failed();
    return std::shared_ptr<const SiteIndex>(new SiteIndex(std::move(*checked)));
}

} // namespace kelvo
