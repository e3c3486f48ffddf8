#pragma once
// The site index as it lies in memory and as it is stored beside the list: a header, then flat
// arrays, each at an offset that keeps its alignment. A built index and one read back from a
// database answer from the same bytes. The stored structs are pinned field by field below, so a
// build whose layout differs does not compile; the header names the byte order and the format
// version, and an image of another is refused, never guessed at. A deliberate change of the
// layout raises FormatVersion and remakes the test image in tests/server/data.

#include "server/ImageBytes.h"
#include "server/Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "the image stores IEEE 754 numbers as they lie in memory");

/// What a near query reads of every candidate, in one place so that a candidate costs half a
/// cache line.
struct StoredSite
{
    double latitude;
    double longitude;
    std::int64_t groupId;
    std::int64_t key;
};
static_assert(offsetof(StoredSite, latitude) == 0);
static_assert(offsetof(StoredSite, longitude) == 8);
static_assert(offsetof(StoredSite, groupId) == 16);
static_assert(offsetof(StoredSite, key) == 24);
static_assert(sizeof(StoredSite) == 32);

/// A box of the packed R-tree over the sites, in single precision as the database indexes keep
/// theirs: a query widens its own box by a rounding's worth, and measures on the stored doubles.
struct StoredBox
{
    float minLon;
    float minLat;
    float maxLon;
    float maxLat;
};
static_assert(offsetof(StoredBox, minLon) == 0);
static_assert(offsetof(StoredBox, minLat) == 4);
static_assert(offsetof(StoredBox, maxLon) == 8);
static_assert(offsetof(StoredBox, maxLat) == 12);
static_assert(sizeof(StoredBox) == 16);

/// The image's first bytes.
struct StoredHeader
{
    char magic[16];              // ImageMagic, without a terminating zero
    std::uint32_t formatVersion; // SiteIndexImage::FormatVersion
    std::uint32_t byteOrder;     // ByteOrderMark as the writer's machine lays it out
    std::uint64_t sites;
    std::uint64_t textBytes; // the length of the texts' array, the image's last
};
static_assert(offsetof(StoredHeader, magic) == 0);
static_assert(offsetof(StoredHeader, formatVersion) == 16);
static_assert(offsetof(StoredHeader, byteOrder) == 20);
static_assert(offsetof(StoredHeader, sites) == 24);
static_assert(offsetof(StoredHeader, textBytes) == 32);
static_assert(sizeof(StoredHeader) == 40);

// The other arrays hold plain numbers: a site's wire id, where its texts start, site numbers.
static_assert(sizeof(std::uint16_t) == 2 && sizeof(std::uint32_t) == 4 &&
              sizeof(std::uint64_t) == 8);

/// A site's four texts follow one another, each prefixed by its length, 7 bits a byte, the high
/// bit for "more".
void AppendStoredText(std::string& out, std::string_view text);

/// The text at `p`, which moves past it. Only on checked bytes; inline, as a query reads four
/// texts of every site it answers.
inline std::string_view ReadStoredText(const char*& p)
{
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    const std::string_view text(p, n);
    p += n;
    return text;
}

/// A site's position as the tree holds it: rounded to the nearest float, a box of no extent.
StoredBox PointBox(const StoredSite& site);

/// The CRC-32C (Castagnoli) of `bytes`: what a storage keeps beside each part of an image it
/// stores and checks when it reads the part back, so that a part changed in between (a flipped
/// bit on the disk) is refused. Cheap enough to check a gigabyte in a few hundredths of a second
/// spread over the threads that read it.
std::uint32_t ImageChecksum(std::string_view bytes);

class SiteIndexImage final
{
public:
    static constexpr std::uint32_t FormatVersion = 2;
    /// Sites are in Hilbert-curve order under a packed R-tree: each leaf box covers `Fanout`
    /// consecutive sites, each box above it `Fanout` consecutive boxes of the level below.
    static constexpr std::uint32_t Fanout = 16;

    /// The arrays of an image being written, for its writer to fill.
    struct Arrays
    {
        std::span<StoredSite> sites; // along the curve
        std::span<std::uint16_t> wireIds;
        std::span<std::uint64_t> textAt;  // where each site's texts start in `texts`
        std::span<std::uint32_t> byGroup; // site numbers by (group, key)
        std::span<char> texts;            // the sites' texts in the sites' order
    };

    /// An image of `sites` sites and `textBytes` of texts: its header and the gaps between its
    /// arrays written here, the arrays by `fill`, then the tree over the sites. Trusted as made.
    static SiteIndexImage Write(std::size_t sites, std::size_t textBytes,
                                const std::function<void(const Arrays&)>& fill);

    /// `bytes` checked whole before any query follows them: refused when they are not an image
    /// of this format and byte order, or when a place or box in them is out of bounds.
    static Result<SiteIndexImage> Check(ImageBytes bytes);

    std::span<const StoredSite> Sites() const { return m_sites; }
    std::span<const std::uint16_t> WireIds() const { return m_wireIds; }
    std::span<const std::uint64_t> TextAt() const { return m_textAt; }
    std::span<const std::uint32_t> ByGroup() const { return m_byGroup; }
    /// Every level of the tree, the leaves first.
    std::span<const StoredBox> Boxes() const { return m_boxes; }
    /// Where each level starts among Boxes, and the end: fixed by the number of sites alone.
    const std::vector<std::size_t>& Levels() const { return m_levels; }
    std::string_view Texts() const { return m_texts; }
    /// The whole image, header first.
    const ImageBytes& Bytes() const { return m_bytes; }

private:
    SiteIndexImage(ImageBytes bytes, std::uint64_t sites, std::uint64_t textBytes);

    ImageBytes m_bytes;
    std::span<const StoredSite> m_sites;
    std::span<const std::uint16_t> m_wireIds;
    std::span<const std::uint64_t> m_textAt;
    std::span<const std::uint32_t> m_byGroup;
    std::span<const StoredBox> m_boxes;
    std::vector<std::size_t> m_levels;
    std::string_view m_texts;
};

} // namespace kelvo
