#pragma once
// What the handlers ask of the site list in memory. The list is whole once it is loaded, so
// nothing here can fail: the answers are plain values (only storage gives a Result).

#include "server/Site.h"
#include "server/SiteIndex.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvo {

/// `site` as the index would lend it, its texts pointing into `site`.
inline SiteIndex::View ViewOf(const Site& site)
{
    return {site.key,   site.wireId,      site.groupId,   site.latitude, site.longitude,
            site.title, site.description, site.imageName, site.devKeys};
}

/// Answers from the site list; one per server thread, never shared between threads.
class SiteQueries
{
public:
    virtual ~SiteQueries() = default;

    /// A site of a near answer, lent for the call that is given it.
    using NearVisitor = std::function<void(const SiteIndex::View& site, std::int64_t distanceFeet)>;
    /// Sites of `groupId` within `feet` of the point, farthest first (the nearest last, for the
    /// client takes the last one), ties by key: the near rule (Near.h).
    virtual void VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                           const NearVisitor& visit) = 0;

    /// The list as it stands, whole for as long as it is held: the pages of one group answer
    /// all come from it, whatever import comes meanwhile.
    virtual std::shared_ptr<const SiteIndex> List() = 0;

    /// The list as it stands together with its version (the storage's count of imports).
    struct VersionedList
    {
        std::shared_ptr<const SiteIndex> list;
        std::int64_t version = 0;
    };
    /// By default List() with version 0, for queries that follow no storage.
    virtual VersionedList Versioned() { return {List(), 0}; }
};

} // namespace kelvo
