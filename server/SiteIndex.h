#pragma once
// The whole site list packed in memory for answering: positions in a bulk-packed R-tree, the
// other columns in flat arrays, the texts in one buffer. Immutable once built, so a server can
// share one between its threads and swap in a new one whole when the list changes.

#include "server/Site.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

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
        std::unique_ptr<SiteIndex> m_index;
    };

    ~SiteIndex();
    SiteIndex(const SiteIndex&) = delete;
    SiteIndex& operator=(const SiteIndex&) = delete;

    /// Sites of `groupId` within `feet` of the point in answer order, by the near rule both
    /// backends apply (NearDistanceFeet, SortNear).
    std::vector<NearSite> FindNear(double lat, double lon, double feet, std::int64_t groupId) const;

    /// Up to `limit` sites of the group with key > afterKey, by key.
    std::vector<Site> GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit) const;

    std::size_t Size() const;
    /// Bytes held, roughly: what the list costs a server in memory.
    std::size_t MemoryBytes() const;

private:
    SiteIndex();
    Site SiteAt(std::uint32_t i) const;

    struct Data;
    std::unique_ptr<Data> m_data;
};

} // namespace kelvo
