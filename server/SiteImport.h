#pragma once
// Loading a site list from CSV (RFC 4180, UTF-8, a header line naming the columns id, groupid,
// latitude, longitude, title, description, imagename, devkeys) and giving each site the 16-bit
// id that clients see.

#include "server/SiteStore.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct ImportProblem
{
    std::size_t line = 0; // 1-based line where the row starts; 0 for the file as a whole
    std::string reason;
};

/// Parses the whole file; every bad row is reported, good rows are kept in `sites`.
/// `progress(bytesDone)` is called now and then.
void ParseSitesCsv(std::string_view text, std::vector<Site>& sites,
                   std::vector<ImportProblem>& problems,
                   const std::function<void(std::size_t)>& progress = {});

/// Two sites closer than this never share a wire id (unless more than 32767 sites crowd
/// within it).
inline constexpr double WireIdUniqueFeet = 2 * 5280.0;

/// Sets every site's wireId: the key itself when it lies in 1..32767; otherwise an id that no
/// site within `uniqueFeet` holds, handed out round-robin along a Hilbert curve so that sites
/// sharing one lie far apart. Deterministic: the same list gives the same ids. Returns the
/// number of sites that had to share an id with a site within `uniqueFeet`.
std::size_t AssignWireIds(std::vector<Site>& sites, double uniqueFeet = WireIdUniqueFeet);

/// The smallest distance in feet between two sites with the same wire id (infinity if none).
double NearestSameWireIdFeet(const std::vector<Site>& sites);

struct ImportResult
{
    bool ok = false;
    std::size_t rows = 0;
    std::vector<ImportProblem> problems; // bad rows; nothing is written when there is one
    std::string error;                   // file or database failure
};

enum class ImportPhase { Reading, Writing };

/// Reads `csvPath` and replaces the database's sites by its rows in one transaction: all or
/// nothing.
ImportResult ImportSitesFile(
    Storage& db, const std::string& csvPath,
    const std::function<void(ImportPhase, std::size_t done, std::size_t total)>& progress = {});

} // namespace kelvo
