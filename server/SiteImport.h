#pragma once
// Importing a site list file into the storage: read, checked, given wire ids, written in one
// transaction.

#include "server/SiteCsv.h"
#include "server/Storage.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {

struct ImportResult
{
    bool ok = false;
    std::size_t rows = 0;
    std::vector<ImportProblem> problems; // bad rows; nothing is written when there is one
    std::string error;                   // file or database failure
    std::size_t sharedWireIds = 0;       // sites sharing a wire id with one within 2 miles
};

enum class ImportPhase { Reading, Writing };

/// Reads `csvPath` and replaces the database's sites by its rows in one transaction: all or
/// nothing.
ImportResult ImportSitesFile(
    Storage& db, const std::string& csvPath,
    const std::function<void(ImportPhase, std::size_t done, std::size_t total)>& progress = {});

} // namespace kelvo
