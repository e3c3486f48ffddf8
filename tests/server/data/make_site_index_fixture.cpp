// make_site_index_fixture DIR: writes DIR/site-index.bin, the index of the fixture's sites as
// the builder lays it out, and DIR/site-index.answers, the answers to the fixture's queries by
// the exact rule (every site measured, not the index) and every group's sites by key. Run once
// after a deliberate change of the stored layout, which also raises its format version:
//     build/tests/make_site_index_fixture tests/server/data

#include "server/SiteIndex.h"
#include "tests/server/ExactScan.h"
#include "tests/server/data/SiteIndexFixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_site_index_fixture: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_site_index_fixture DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<kelvo::Site> sites = kelvo::fixture::SiteIndexSites();
    kelvo::SiteIndex::Builder builder;
    for (const kelvo::Site& s : sites)
        builder.Add(s);
    std::string image;
    builder.Finish()->AppendImage(image);

    const auto near = [&](const kelvo::fixture::NearQuery& q) {
        return ExactScan(sites, q.latitude, q.longitude, q.feet, q.groupId);
    };
    const auto group = [&](std::int64_t groupId) {
        std::vector<kelvo::Site> out;
        std::copy_if(sites.begin(), sites.end(), std::back_inserter(out),
                     [&](const kelvo::Site& s) { return s.groupId == groupId; });
        std::sort(out.begin(), out.end(),
                  [](const kelvo::Site& a, const kelvo::Site& b) { return a.key < b.key; });
        return out;
    };
    const std::string answers = kelvo::fixture::SiteIndexAnswers(near, group);
    return WriteFile(dir + "/site-index.bin", image) &&
                   WriteFile(dir + "/site-index.answers", answers)
               ? 0
               : 1;
}
