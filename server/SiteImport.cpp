#include "server/SiteImport.h"

#include "server/SiteCsv.h"
#include "server/WireIds.h"

#include <fstream>
#include <sstream>

namespace kelvo {

Result<ImportReport>
ImportSitesFile(Storage& db, const std::string& csvPath,
                const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress)
{
    std::ifstream in(csvPath, std::ios::binary);
    if (!in)
        return Fail("cannot open " + csvPath);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return Fail("cannot read " + csvPath);
    ImportReport result;
    const std::string text = std::move(content).str();
    std::vector<Site> sites;
    ParseSitesCsv(text, sites, result.problems, [&](std::size_t done) {
        if (progress)
            progress(ImportPhase::Reading, done, text.size());
    });
    if (!result.problems.empty())
        return result;
    result.sharedWireIds = AssignWireIds(sites);
    const std::size_t total = sites.size();
    const auto replaced = db.ReplaceSites(sites, [&](std::size_t done) {
        if (progress)
            progress(ImportPhase::Writing, done, total);
    });
    if (!replaced)
        return replaced.Failed();
    result.rows = total;
    return result;
}

} // namespace kelvo
