#include "server/SiteImport.h"

#include "server/SiteCsv.h"
#include "server/SiteIndex.h"
#include "server/WireIds.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {

namespace {

// The sites, their wire ids given, into the database with the index image made of them.
Result<void> StoreSites(Storage& db, const std::vector<Site>& sites, ImportReport& result,
                        const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress)
{
    result.sitesSharingWireIds = SitesSharingWireIds(sites);
    const std::size_t total = sites.size();
    // The index running servers answer from, made here of exactly the sites stored, as they
    // would build it from the rows: they load it whole instead of reading the list row by row.
    // It is made while the rows go in, which reads the same sites.
    auto made = std::async(std::launch::async, [&sites] {
        SiteIndex::Builder builder;
        builder.Reserve(sites.size());
        for (const Site& s : sites)
            builder.Add(s);
        std::string image;
        builder.Finish()->AppendImage(image);
        return image;
    });
    std::string image;
    const auto imageOnceMade = [&]() -> std::string_view {
        if (made.valid())
            image = made.get();
        return image;
    };
    const auto replaced = db.ReplaceSites(
        sites, imageOnceMade,
        [&](std::size_t done) {
            if (progress)
                progress(ImportPhase::Writing, done, total);
        },
        [&] {
            if (progress)
                progress(ImportPhase::Waiting, 0, 0);
        });
    if (!replaced)
        return replaced.Failed();
    result.rows = total;
    return {};
}

} // namespace

Result<ImportReport>
ImportSitesFile(Storage& db, const std::string& csvPath,
                const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress,
                bool allowEmpty)
{
    std::ifstream in(csvPath, std::ios::binary);
    if (!in)
        return Fail("cannot open " + csvPath);
    std::error_code ec;
    const auto size = std::filesystem::file_size(csvPath, ec);
    const std::size_t fileBytes = ec ? 0 : static_cast<std::size_t>(size);
    ImportReport result;
    std::vector<Site> sites;
    result.badRows = ParseSitesCsv(in, sites, result.problems, [&](std::size_t done) {
        if (progress)
            progress(ImportPhase::Reading, done, std::max(done, fileBytes));
    });
    if (!result.problems.empty())
        return result;
    if (sites.empty() && !allowEmpty)
        return Fail(csvPath + " holds no site, and importing it would remove every site: the "
                              "sites are kept (--allow-empty imports it all the same)");
    result.sharedWireIds = AssignWireIds(sites);
    if (auto stored = StoreSites(db, sites, result, progress); !stored)
        return stored.Failed();
    return result;
}

Result<ImportReport>
ImportSourcedSites(Storage& db, std::vector<Site> sites, const std::string& name,
                   const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress,
                   bool allowEmpty)
{
    if (sites.empty() && !allowEmpty)
        return Fail(name + " holds no site, and importing it would remove every site: the "
                           "sites are kept (--allow-empty imports it all the same)");
    const auto stored = db.SiteIdentities();
    if (!stored)
        return stored.Failed();
    std::unordered_map<std::string_view, const SiteIdentity*> bySource;
    std::vector<std::int64_t> storedKeys;
    storedKeys.reserve(stored->size());
    for (const SiteIdentity& s : *stored) {
        storedKeys.push_back(s.key);
        if (!s.source.empty())
            bySource.emplace(s.source, &s);
    }
    std::sort(storedKeys.begin(), storedKeys.end());
    std::vector<bool> kept(sites.size(), false);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        Site& site = sites[i];
        if (site.source.empty())
            continue;
        if (!seen.insert(site.source).second)
            return Fail(name + ": " + site.source + " is there twice");
        if (const auto found = bySource.find(site.source); found != bySource.end()) {
            site.key = found->second->key;
            site.wireId = found->second->wireId;
            kept[i] = true;
        }
    }
    // New sites take the smallest keys that no stored site holds, so that none takes the id
    // of a site gone, which clients may still hold back for an hour.
    std::int64_t next = 1;
    auto held = storedKeys.begin();
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (kept[i])
            continue;
        for (;; ++next) {
            while (held != storedKeys.end() && *held < next)
                ++held;
            if (held == storedKeys.end() || *held != next)
                break;
        }
        sites[i].key = next++;
    }
    ImportReport result;
    result.sharedWireIds = AssignWireIdsKeeping(sites, kept);
    if (auto done = StoreSites(db, sites, result, progress); !done)
        return done.Failed();
    return result;
}

} // namespace kelvo
