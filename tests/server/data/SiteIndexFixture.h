#pragma once
// The sites of the checked-in site index image (site-index.bin beside this file), the queries
// asked of it, and the text its answers are written as (site-index.answers). A change of the
// stored layout shows as a difference from those two files; make_site_index_fixture remakes
// them, for a deliberate change only (with SiteIndexImage::FormatVersion raised).

#include "server/Site.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::fixture {

/// A few dozen sites: most in one city in three groups, two on one spot, others across the
/// 180th meridian and near the north pole; texts of every length class, ids of every width.
std::vector<Site> SiteIndexSites();

struct NearQuery
{
    double latitude, longitude, feet;
    std::int64_t groupId;
};
std::vector<NearQuery> SiteIndexQueries();

/// The groups whose sites the answers list by key (some without a site).
std::vector<std::int64_t> SiteIndexGroups();

/// The answers to every query, then every group's sites by key, one site a line with all it
/// holds, from `near` and `group`.
std::string SiteIndexAnswers(const std::function<std::vector<NearSite>(const NearQuery&)>& near,
                             const std::function<std::vector<Site>(std::int64_t groupId)>& group);

} // namespace kelvo::fixture
