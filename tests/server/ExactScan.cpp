/*
 * Answers near queries by measuring every site in turn and sorting the hits, giving a result that
 * an index can be compared with. ScanQueries serves that result through the SiteQueries interface,
 * while its list comes from an index built once in the constructor. NearOf goes the other way and
 * collects what any SiteQueries visits into a vector.
 */
#include "tests/server/ExactScan.h"

#include "server/Near.h"

#include <algorithm>

std::vector<kelvo::NearSite> ExactScan(const std::vector<kelvo::Site>& sites, double lat,
                                       double lon, double feet, std::int64_t group)
{
    std::vector<kelvo::NearSite> out;
    for (const kelvo::Site& s : sites) {
        if (s.groupId != group)
            continue;
        // A negative distance means out of reach; 0, a site at the point itself, is kept.
        if (const auto d = kelvo::NearDistanceFeet(lat, lon, feet, s.latitude, s.longitude); d >= 0)
            out.push_back({s, d});
    }
    std::sort(out.begin(), out.end(), [](const kelvo::NearSite& a, const kelvo::NearSite& b) {
        if (a.distanceFeet != b.distanceFeet)
            return a.distanceFeet > b.distanceFeet;
        // Among equal distances the larger key comes first.
        return a.site.key > b.site.key;
    });
    // unique() drops only neighbours, so it must follow the sort, which puts entries of equal
    // distance and key side by side.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const kelvo::NearSite& a, const kelvo::NearSite& b) {
                              return a.site.key == b.site.key;
                          }),
              out.end());
    return out;
}

ScanQueries::ScanQueries(std::vector<kelvo::Site> sites) : m_sites(std::move(sites))
{
    kelvo::SiteIndex::Builder builder;
    // Reads m_sites, because the parameter has already been moved from.
    for (const kelvo::Site& s : m_sites)
        builder.Add(s);
    m_list = builder.Finish();
}

void ScanQueries::VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                            const NearVisitor& visit)
{
    for (const kelvo::NearSite& n : ExactScan(m_sites, lat, lon, feet, groupId))
        visit(kelvo::ViewOf(n.site), n.distanceFeet);
}

std::vector<kelvo::NearSite> NearOf(kelvo::SiteQueries& queries, double lat, double lon,
                                    double feet, std::int64_t group)
{
    std::vector<kelvo::NearSite> out;
    queries.VisitNear(lat, lon, feet, group,
                      [&out](const kelvo::SiteIndex::View& v, std::int64_t d) {
                          // Copied field by field into a Site of its own, so the result does not
                          // depend on the view after the visit.
                          kelvo::Site site;
                          site.key = v.key;
                          site.wireId = v.wireId;
                          site.groupId = v.groupId;
                          site.latitude = v.latitude;
                          site.longitude = v.longitude;
                          site.title = v.title;
                          site.description = v.description;
                          site.imageName = v.imageName;
                          site.devKeys = v.devKeys;
                          out.push_back({std::move(site), d});
                      });
    return out;
}
