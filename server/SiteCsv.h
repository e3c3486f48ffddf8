#pragma once
// Reading a site list from CSV (RFC 4180, UTF-8, a header line naming the columns id, groupid,
// latitude, longitude, title, description, imagename, devkeys): a pure parser, no files.

#include "server/Site.h"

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

} // namespace kelvo
