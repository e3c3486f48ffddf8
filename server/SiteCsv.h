#pragma once
// Reading a site list from CSV (RFC 4180, UTF-8, a header line naming the columns id, groupid,
// latitude, longitude, title, description, imagename, devkeys): a pure parser, no files.

#include "server/Site.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct ImportProblem
{
    std::size_t line = 0; // 1-based line where the row starts; 0 for the file as a whole
    std::string reason;
};

/// The longest text a site's field may hold, in bytes: each goes out in every answer that
/// names the site.
inline constexpr std::size_t MaxTitleBytes = 1024;
inline constexpr std::size_t MaxDescriptionBytes = 64 * 1024;
inline constexpr std::size_t MaxImageNameBytes = 2048;
inline constexpr std::size_t MaxDevKeysBytes = 1024;
/// Bad rows reported one by one at most; the rest are only counted.
inline constexpr std::size_t MaxProblemsKept = 1000;

/// Parses the whole stream, one record in memory at a time; good rows are kept in `sites`,
/// bad ones reported in `problems` (the first MaxProblemsKept). Returns the number of bad rows.
/// `progress(bytesDone)` is called now and then.
std::size_t ParseSitesCsv(std::istream& in, std::vector<Site>& sites,
                          std::vector<ImportProblem>& problems,
                          const std::function<void(std::size_t)>& progress = {});
/// The same over text in memory.
std::size_t ParseSitesCsv(std::string_view text, std::vector<Site>& sites,
                          std::vector<ImportProblem>& problems,
                          const std::function<void(std::size_t)>& progress = {});

} // namespace kelvo
