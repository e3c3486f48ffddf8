#include "server/SiteImport.h"

#include "server/SiteCsv.h"
#include "server/SiteIndex.h"
#include "server/WireIds.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace kelvo {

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
    return result;
}

} // namespace kelvo
