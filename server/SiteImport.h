#pragma once
// Importing a site list file into the storage: read, checked, given wire ids, swapped in all
// at once.

#include "server/SiteCsv.h"
#include "server/Storage.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

struct ImportReport
{
    std::vector<ImportProblem> problems; // bad rows; nothing is written when there is one
    std::size_t badRows = 0;             // problems.size() or more: beyond MaxProblemsKept
    std::size_t rows = 0;                // sites written
    std::size_t sharedWireIds = 0;       // sites sharing a wire id with one within 2 miles
    std::size_t sitesSharingWireIds = 0; // sites sharing a wire id at all (beyond 32767 sites)
};

/// Waiting: another import into the same database is under way (told once, with 0 and 0).
enum class ImportPhase { Reading, Waiting, Writing };

/// Reads `csvPath` and replaces the database's sites by its rows (Storage::ReplaceSites): all
/// or nothing. Fails when the file cannot be read or the database refuses; bad rows are the
/// report's, and then nothing is written. A file without a site fails unless `allowEmpty`.
Result<ImportReport> ImportSitesFile(
    Storage& db, const std::string& csvPath,
    const std::function<void(ImportPhase, std::size_t done, std::size_t total)>& progress = {},
    bool allowEmpty = false);

/// Replaces the database's sites by `sites` (read by another reader, named `name` in
/// messages): a site whose source a stored site has keeps that site's key and wire id, every
/// other one gets a key no stored site holds; stored sites whose source is gone are removed.
/// All or nothing, as ImportSitesFile.
Result<ImportReport> ImportSourcedSites(
    Storage& db, std::vector<Site> sites, const std::string& name,
    const std::function<void(ImportPhase, std::size_t done, std::size_t total)>& progress = {},
    bool allowEmpty = false);

} // namespace kelvo
