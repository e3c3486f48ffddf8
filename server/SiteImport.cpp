#include "server/SiteImport.h"

#include "server/SiteCsv.h"
#include "server/WireIds.h"

#include <fstream>
#include <sstream>

namespace kelvo {

ImportResult
ImportSitesFile(Storage& db, const std::string& csvPath,
                const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress)
{
    ImportResult result;
    std::ifstream in(csvPath, std::ios::binary);
    if (!in) {
        result.error = "cannot open " + csvPath;
        return result;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        result.error = "cannot read " + csvPath;
        return result;
    }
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
    if (!replaced) {
        result.error = replaced.Error();
        return result;
    }
    result.ok = true;
    result.rows = total;
    return result;
}

} // namespace kelvo
