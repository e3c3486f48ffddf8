#include "server/SiteIndexImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace kelvo {
namespace {

constexpr std::string_view ImageMagic = "kelvo-site-index";
static_assert(ImageMagic.size() == sizeof(StoredHeader::magic));
constexpr std::uint32_t ByteOrderMark = 0x01020304;

// Every array starts on 8 bytes, the largest alignment of what they hold.
constexpr std::size_t Aligned(std::size_t n)
{
    return (n + 7) / 8 * 8;
}

std::vector<std::size_t> LevelStarts(std::size_t sites)
{
    constexpr std::size_t Fanout = SiteIndexImage::Fanout;
    std::vector<std::size_t> starts{0};
    std::size_t below = sites;
    while (below > 1 || (below == 1 && starts.size() == 1)) {
        const std::size_t boxes = (below + Fanout - 1) / Fanout;
        starts.push_back(starts.back() + boxes);
        below = boxes;
    }
    return starts;
}

// Where each array starts in an image, in the order they lie, and its end.
struct Offsets
{
    std::size_t sites, wireIds, textAt, byGroup, boxes, texts, end;

    Offsets(std::size_t siteCount, std::size_t textBytes, std::size_t boxCount)
    {
        sites = Aligned(sizeof(StoredHeader));
        wireIds = sites + Aligned(siteCount * sizeof(StoredSite));
        textAt = wireIds + Aligned(siteCount * sizeof(std::uint16_t));
        byGroup = textAt + Aligned(siteCount * sizeof(std::uint64_t));
        boxes = byGroup + Aligned(siteCount * sizeof(std::uint32_t));
        texts = boxes + Aligned(boxCount * sizeof(StoredBox));
        end = texts + textBytes;
    }
};

template <typename T> std::span<T> At(char* bytes, std::size_t offset, std::size_t n)
{
    return {reinterpret_cast<T*>(bytes + offset), n};
}

// The same as ReadStoredText, on bytes not yet trusted: false when a text runs past `end`.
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

// CRC-32C, reflected, a byte at a time: where the processor has no instruction for it.
constexpr std::array<std::uint32_t, 256> Crc32cTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        table[i] = c;
    }
    return table;
}();

std::uint32_t Crc32cByTable(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        crc = Crc32cTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// SSE 4.2's crc32 instruction, 8 bytes a step: about 8 GB/s on one core.
__attribute__((target("sse4.2"))) std::uint32_t
Crc32cByInstruction(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
    std::uint64_t c = crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; ++p, --n)
        c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}
#endif

void Extend(StoredBox& box, const StoredBox& other)
{
    box.minLon = std::min(box.minLon, other.minLon);
    box.minLat = std::min(box.minLat, other.minLat);
    box.maxLon = std::max(box.maxLon, other.maxLon);
    box.maxLat = std::max(box.maxLat, other.maxLat);
}

bool Holds(const StoredBox& outer, const StoredBox& inner)
{
    return outer.minLon <= inner.minLon && outer.minLat <= inner.minLat &&
           outer.maxLon >= inner.maxLon && outer.maxLat >= inner.maxLat;
}

// The box over level `level - 1`'s box `j`.
std::size_t Parent(const std::vector<std::size_t>& levels, std::size_t level, std::size_t j)
{
    return levels[level] + (j - levels[level - 1]) / SiteIndexImage::Fanout;
}

} // namespace

void AppendStoredText(std::string& out, std::string_view text)
{
    auto n = text.size();
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
    out += text;
}

StoredBox PointBox(const StoredSite& site)
{
    const auto lon = static_cast<float>(site.longitude);
    const auto lat = static_cast<float>(site.latitude);
    return StoredBox{lon, lat, lon, lat};
}

std::uint32_t ImageChecksum(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    if (instruction)
        return ~Crc32cByInstruction(~0u, p, bytes.size());
#endif
    return ~Crc32cByTable(~0u, p, bytes.size());
}

SiteIndexImage::SiteIndexImage(ImageBytes bytes, std::uint64_t sites, std::uint64_t textBytes)
    : m_bytes(std::move(bytes)), m_levels(LevelStarts(sites))
{
    const Offsets at(sites, textBytes, m_levels.back());
    char* data = m_bytes.Data();
    m_sites = At<const StoredSite>(data, at.sites, sites);
    m_wireIds = At<const std::uint16_t>(data, at.wireIds, sites);
    m_textAt = At<const std::uint64_t>(data, at.textAt, sites);
    m_byGroup = At<const std::uint32_t>(data, at.byGroup, sites);
    m_boxes = At<const StoredBox>(data, at.boxes, m_levels.back());
    m_texts = std::string_view(data + at.texts, textBytes);
}

SiteIndexImage SiteIndexImage::Write(std::size_t sites, std::size_t textBytes,
                                     const std::function<void(const Arrays&)>& fill)
{
    const std::vector<std::size_t> levels = LevelStarts(sites);
    const Offsets at(sites, textBytes, levels.back());
    // The builder's other allocations fail the same way; the load that called it turns this
    // into a failure and the old list keeps serving.
    Result<ImageBytes> room = ImageBytes::Allocate(at.end);
    if (!room)
        throw std::bad_alloc();
    ImageBytes bytes = std::move(*room);
    char* data = bytes.Data();
    // The room comes unset: every byte is written, the gaps too, so that the same sites always
    // make the same image and nothing of the process's memory is stored with it.
    StoredHeader header{};
    std::memcpy(header.magic, ImageMagic.data(), ImageMagic.size());
    header.formatVersion = FormatVersion;
    header.byteOrder = ByteOrderMark;
    header.sites = sites;
    header.textBytes = textBytes;
    std::memcpy(data, &header, sizeof header);
    const auto zeroTo = [data](std::size_t from, std::size_t to) {
        std::memset(data + from, 0, to - from);
    };
    zeroTo(sizeof header, at.sites);
    zeroTo(at.wireIds + sites * sizeof(std::uint16_t), at.textAt);
    zeroTo(at.byGroup + sites * sizeof(std::uint32_t), at.boxes);

    const auto sitesOut = At<StoredSite>(data, at.sites, sites);
    fill(Arrays{sitesOut, At<std::uint16_t>(data, at.wireIds, sites),
                At<std::uint64_t>(data, at.textAt, sites),
                At<std::uint32_t>(data, at.byGroup, sites), At<char>(data, at.texts, textBytes)});

    const auto boxes = At<StoredBox>(data, at.boxes, levels.back());
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::fill(boxes.begin(), boxes.end(), StoredBox{inf, inf, -inf, -inf});
    for (std::size_t i = 0; i < sites; ++i)
        Extend(boxes[i / Fanout], PointBox(sitesOut[i]));
    for (std::size_t level = 1; level + 1 < levels.size(); ++level)
        for (std::size_t j = levels[level - 1]; j < levels[level]; ++j)
            Extend(boxes[Parent(levels, level, j)], boxes[j]);
    return SiteIndexImage(std::move(bytes), sites, textBytes);
}

Result<SiteIndexImage> SiteIndexImage::Check(ImageBytes bytes)
{
    StoredHeader header{};
    if (bytes.Size() < sizeof header)
        return Fail("site index image: too short");
    std::memcpy(&header, bytes.Data(), sizeof header);
    if (std::string_view(header.magic, sizeof header.magic) != ImageMagic)
        return Fail("site index image: not one");
    if (header.byteOrder != ByteOrderMark)
        return Fail("site index image: written on a machine of another byte order");
    if (header.formatVersion != FormatVersion)
        return Fail("site index image: format version " + std::to_string(header.formatVersion) +
                    ", where this service reads version " + std::to_string(FormatVersion));
    if (header.sites > std::numeric_limits<std::uint32_t>::max() || header.textBytes > bytes.Size())
        return Fail("site index image: bad sizes");
    const auto sites = static_cast<std::size_t>(header.sites);
    const Offsets at(sites, header.textBytes, LevelStarts(sites).back());
    if (at.end != bytes.Size())
        return Fail("site index image: its size does not match its sites");
    // Arrays are read in place; the allocator's alignment is the image's.
    if (reinterpret_cast<std::uintptr_t>(bytes.Data()) % alignof(std::uint64_t) != 0)
        return Fail("site index image: misaligned");
    SiteIndexImage image(std::move(bytes), sites, header.textBytes);

    // Every place a query follows must be inside the image, and every box must hold what lies
    // under it, or a query could miss a site. (Damage that leaves every place inside, such as a
    // changed text, gives wrong answers as a damaged row would; the database's own checks are
    // there for that.) The texts lie one site after another, in the sites' order.
    const std::string_view texts = image.m_texts;
    const char* textEnd = texts.data() + texts.size();
    const char* p = texts.data();
    for (std::size_t i = 0; i < sites; ++i) {
        const StoredSite& site = image.m_sites[i];
        if (image.m_textAt[i] != static_cast<std::size_t>(p - texts.data()))
            return Fail("site index image: the texts are out of place");
        for (int t = 0; t < 4; ++t)
            if (!SkipText(p, textEnd))
                return Fail("site index image: a text outside the image");
        if (!std::isfinite(site.latitude) || !std::isfinite(site.longitude) ||
            !Holds(image.m_boxes[i / Fanout], PointBox(site)))
            return Fail("site index image: a site outside its box");
        if (image.m_byGroup[i] >= sites)
            return Fail("site index image: a site number outside the list");
    }
    const std::vector<std::size_t>& levels = image.m_levels;
    for (std::size_t level = 1; level + 1 < levels.size(); ++level)
        for (std::size_t j = levels[level - 1]; j < levels[level]; ++j)
            if (!Holds(image.m_boxes[Parent(levels, level, j)], image.m_boxes[j]))
                return Fail("site index image: a box outside its parent");
    return image;
}

} // namespace kelvo
