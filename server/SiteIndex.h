#pragma once
// The whole site list packed in memory for answering: the sites in flat arrays along a Hilbert
// curve under a packed R-tree, the texts in one buffer, laid out as SiteIndexImage stores them,
// whether just built or read back. Immutable once built, so a server can share one between its
// threads and swap in a new one whole when the list changes.

#include "server/ImageBytes.h"
#include "server/Result.h"
#include "server/Site.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class SiteIndexImage;

class SiteIndex final
{
public:
    /// Collects sites one by one (a streamed read of the whole list needs no second copy).
    class Builder final
    {
    public:
        Builder();
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;

        /// Room for `count` sites, to spare regrowing the arrays when the count is known.
        void Reserve(std::size_t count);
        void Add(const Site& site);
        /// The index of every site added; the builder is empty afterwards.
        std::shared_ptr<const SiteIndex> Finish();

    private:
        struct Added;
        std::unique_ptr<Added> m_added;
    };

    /// A site as the index holds it, its texts pointing into the index (valid while it lives).
    struct View
    {
        std::int64_t key = 0;
        int wireId = 0;
        std::int64_t groupId = 0;
        double latitude = 0;
        double longitude = 0;
        std::string_view title;
        std::string_view description;
        std::string_view imageName;
        std::string_view devKeys;
    };

    /// A near query's site: its place in this index and its distance.
    struct Hit
    {
        std::uint32_t site = 0;
        std::int64_t distanceFeet = 0;
    };

    /// The index as bytes, to be stored beside the list it was built from and loaded again by
    /// FromImage instead of reading the list site by site.
    void AppendImage(std::string& out) const;
    /// The index `AppendImage` wrote, answering from those bytes in place; refused (never
    /// trusted blindly) when they are not one.
    static Result<std::shared_ptr<const SiteIndex>> FromImage(ImageBytes image);
    /// The same on a copy of `image`.
    static Result<std::shared_ptr<const SiteIndex>> FromImage(std::string_view image);

    ~SiteIndex();
    SiteIndex(const SiteIndex&) = delete;
    SiteIndex& operator=(const SiteIndex&) = delete;

    /// Sites of `groupId` within `feet` of the point in answer order, by the near rule (Near.h).
    std::vector<NearSite> FindNear(double lat, double lon, double feet, std::int64_t groupId) const;

    /// The same as FindNear, without copying a site: `out` is cleared, then holds the answer.
    void FindNearHits(double lat, double lon, double feet, std::int64_t groupId,
                      std::vector<Hit>& out) const;
    View ViewAt(std::uint32_t i) const;

    /// Up to `limit` sites of the group with key > afterKey, by key.
    std::vector<Site> GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit) const;

    std::size_t Size() const;
    /// Bytes held, roughly: what the list costs a server in memory.
    std::size_t MemoryBytes() const;

private:
    explicit SiteIndex(SiteIndexImage image);
    Site SiteAt(std::uint32_t i) const;

    struct Data;
    std::unique_ptr<Data> m_data;
};

} // namespace kelvo
