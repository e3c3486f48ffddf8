// A site index image damaged at will: the input cuts a valid image short and flips bytes in it.
// What SiteIndexImage's checks let through must answer every query from inside itself (the
// sanitizers check the reads), and is answered from those very bytes, not a copy made of them.

#include "server/SiteIndex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "fuzz_site_index: %s\n", why);
    std::abort();
}

std::vector<kelvo::Site> Sites()
{
    std::vector<kelvo::Site> sites(40);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        kelvo::Site& s = sites[i];
        s.key = static_cast<std::int64_t>(i) * 31 + 1;
        s.wireId = static_cast<int>(i) + 1;
        s.groupId = static_cast<std::int64_t>(i % 3);
        s.latitude = 45.5 + static_cast<double>(i % 7) * 0.001;
        s.longitude = -122.7 + static_cast<double>(i / 7) * 0.001;
        s.title = std::string(i * 4, 't'); // lengths of one and two bytes
        s.description = std::string(i % 5, 'd');
        s.imageName = i % 2 ? "p.png" : "";
        s.devKeys = std::string(1, 'k');
    }
    return sites;
}

const std::vector<kelvo::Site>& TheSites()
{
    static const std::vector<kelvo::Site> sites = Sites();
    return sites;
}

const std::string& Image()
{
    static const std::string image = [] {
        kelvo::SiteIndex::Builder builder;
        for (const kelvo::Site& s : TheSites())
            builder.Add(s);
        std::string out;
        builder.Finish()->AppendImage(out);
        return out;
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string image = Image();
    // Four bytes of length to keep, then (two bytes of offset, one byte to flip) edits.
    if (size >= 4) {
        std::uint32_t keep = 0;
        std::memcpy(&keep, data, 4);
        if (keep != 0xffffffff)
            image.resize(keep % (image.size() + 1));
        data += 4;
        size -= 4;
    }
    for (; size >= 3 && !image.empty(); data += 3, size -= 3) {
        const std::size_t at = (data[0] | data[1] << 8) % image.size();
        image[at] = static_cast<char>(image[at] ^ data[2]);
    }
    const std::string given = image;
    const auto index = kelvo::SiteIndex::FromImage(std::move(image));
    if (!index)
        return 0;
    const kelvo::SiteIndex& loaded = **index;
    std::string again;
    loaded.AppendImage(again);
    if (again != given)
        fail("the index stores other bytes than it loaded");
    std::vector<kelvo::SiteIndex::Hit> hits;
    std::size_t bytes = 0;
    for (const kelvo::Site& s : TheSites()) {
        loaded.FindNearHits(s.latitude, s.longitude, 2000, s.groupId, hits);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            if (hits[i].site >= loaded.Size())
                fail("a hit outside the list");
            if (i > 0 && hits[i].distanceFeet > hits[i - 1].distanceFeet)
                fail("hits out of order");
            const auto view = loaded.ViewAt(hits[i].site);
            bytes += view.title.size() + view.description.size() + view.imageName.size() +
                     view.devKeys.size();
        }
    }
    for (std::int64_t g = -1; g <= 3; ++g)
        for (const kelvo::Site& s :
             loaded.GroupBatch(g, std::numeric_limits<std::int64_t>::min(), 1000))
            bytes += s.title.size();
    if (bytes == std::numeric_limits<std::size_t>::max())
        fail("unreachable"); // keeps the reads from being optimised away
    return 0;
}
