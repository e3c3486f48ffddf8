// A site list file through the import's CSV reading and the wire ids given to its rows.

#include "server/SiteCsv.h"
#include "server/WireIds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "fuzz_site_csv: %s\n", why.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kelvo::Site> sites;
    std::vector<kelvo::ImportProblem> problems;
    std::size_t lastProgress = 0;
    kelvo::ParseSitesCsv(text, sites, problems, [&](std::size_t done) {
        if (done < lastProgress || done > text.size())
            fail("progress went back or past the end");
        lastProgress = done;
    });

    // A problem names a line of the file (or 0 for the file as a whole).
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r')) +
                              1;
    for (const kelvo::ImportProblem& p : problems) {
        if (p.line > lines)
            fail("problem on line " + std::to_string(p.line) + " of " + std::to_string(lines));
        if (p.reason.empty())
            fail("a problem without a reason");
    }

    std::unordered_set<std::int64_t> keys;
    for (const kelvo::Site& s : sites) {
        if (s.key < 1 || !keys.insert(s.key).second)
            fail("key " + std::to_string(s.key) + " kept");
        if (!(s.latitude >= -90.0 && s.latitude <= 90.0 && s.longitude >= -180.0 &&
              s.longitude <= 180.0))
            fail("position out of range kept");
    }
    if (!problems.empty())
        return 0; // the import writes nothing then

    const std::size_t shared = kelvo::AssignWireIds(sites);
    for (const kelvo::Site& s : sites) {
        if (s.wireId < 1 || s.wireId > 32767)
            fail("wire id " + std::to_string(s.wireId));
        if (s.key <= 32767 && s.wireId != s.key)
            fail("a key that fits is not its own wire id");
    }
    if (sites.size() <= std::size_t(kelvo::MaxWireId) && kelvo::SitesSharingWireIds(sites) != 0)
        fail("two sites share a wire id while free ids remain");
    // Without crowding, no two sites with one wire id lie within the distance that keeps them
    // apart (a little slack for the two distance formulas' rounding).
    if (shared == 0 && kelvo::NearestSameWireIdFeet(sites) < kelvo::WireIdUniqueFeet * 0.999)
        fail("two sites close together share a wire id");
    return 0;
}
