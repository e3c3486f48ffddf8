#pragma once
// The tests' oracle for near answers: the near rule by brute force over every site, apart from
// the index that the service answers from.

#include "server/Site.h"
#include "server/SiteQueries.h"

#include <cstdint>
#include <memory>
#include <vector>

/// Every site of `group` within `feet` of the point, measured by the near rule, in answer order:
/// farthest first, ties by key, a site at most once.
std::vector<kelvo::NearSite> ExactScan(const std::vector<kelvo::Site>& sites, double lat,
                                       double lon, double feet, std::int64_t group);

/// The service's queries with near answers from ExactScan, so that the handlers write the
/// answer the index must match byte for byte; group pages from an index of the same sites.
class ScanQueries final : public kelvo::SiteQueries
{
public:
    explicit ScanQueries(std::vector<kelvo::Site> sites);

    void VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                   const NearVisitor& visit) override;
    std::shared_ptr<const kelvo::SiteIndex> List() override { return m_list; }

private:
    std::vector<kelvo::Site> m_sites;
    std::shared_ptr<const kelvo::SiteIndex> m_list;
};

/// A near answer of `queries`, copied out.
std::vector<kelvo::NearSite> NearOf(kelvo::SiteQueries& queries, double lat, double lon,
                                    double feet, std::int64_t group);
