/*
 * Supplies a fixed set of sites, queries and groups, and writes the answers to them as text.
 * SiteIndexAnswers puts the questions to the two callbacks it is given, so different ways of
 * looking up can be compared by their text. Keys, ids and texts follow from a site's position in
 * the list, so a site put in between changes those after it.
 */
#include "tests/server/data/SiteIndexFixture.h"

#include <cstdio>

namespace kelvo::fixture {

std::vector<Site> SiteIndexSites()
{
    std::vector<Site> sites;
    const auto add = [&](double lat, double lon, std::int64_t group, std::string title) {
        Site s;
        // With n = 3 the key is 2^40 + 2931, with n = 4 it is 948.
        const auto n = static_cast<std::int64_t>(sites.size());
        // Keys out of the order of adding, some beyond 32 bits; wire ids up to the 16-bit top.
        s.key = n % 4 == 3 ? (std::int64_t{1} << 40) + n * 977 : 1000 - n * 13;
        s.wireId = n == 5 ? 65535 : static_cast<int>(n * 211 % 32767) + 1;
        s.groupId = group;
        s.latitude = lat;
        s.longitude = lon;
        s.title = std::move(title);
        // Six times 49 characters make 294, for n = 4, 13, 22 and 31. Other multiples of three
        // keep an empty description.
        if (n % 9 == 4) // lengths of two bytes
            for (int i = 0; i < 6; ++i)
                s.description += "A long description, written out over many words. ";
        else if (n % 3 != 0)
            s.description = "near " + std::to_string(n);
        s.imageName = n % 5 == 0   ? ""
                      : n % 5 == 1 ? "https://example.org/p" + std::to_string(n) + ".jpg"
                                   : "site" + std::to_string(n) + ".png";
        s.devKeys = n % 4 == 0 ? "camera" : n % 4 == 1 ? "" : "speed,camera";
        sites.push_back(std::move(s));
    };
    // A city grid, about 300 ft apart, groups 1 to 3.
    for (int i = 0; i < 30; ++i) {
        const int row = i / 6; // six sites a row
        // For i = 7: row 1, column 1, so 45.5008, -122.6989 in group 2.
        add(45.5 + (i % 6) * 0.0008, -122.7 + row * 0.0011, i % 3 + 1, "City " + std::to_string(i));
    }
    // Two sites at one distance from any point, so the order of ties shows in the answers.
    add(45.5016, -122.6978, 1, "Same spot A");
    add(45.5016, -122.6978, 1, "Same spot B");
    // These two lie 0.001 degree apart, though their longitudes differ by 359.999.
    add(0.5, 179.9995, 2, "East of 180");
    add(0.5, -179.9995, 2, "West of 180");
    add(-0.5, 180, 2, "On 180");
    // On opposite meridians, yet about 730 ft apart over the pole: a query of 1000 ft at one
    // reaches the other.
    add(89.999, 45, 2, "Pole near");
    add(89.999, -135, 2, "Pole across");
    add(-33.9, 18.4, 0, "Group zero");
    add(-33.9001, 18.4001, -1, "Group minus one");
    add(51.5, -0.12, 1, "Alone");
    return sites;
}

std::vector<NearQuery> SiteIndexQueries()
{
    // Some of these tell groups apart on nearly the same ground (0 and -1); the last two find
    // nothing, one for its group, one for its place. The site stored at longitude 180 is asked for
    // at -180.
    return {
        {45.5016, -122.6978, 1000, 1},
        {45.5016, -122.6978, 1000, 2},
        {45.502, -122.696, 3000, 3},
        {45.5, -122.7, 1, 1},
        {45.503, -122.695, 5280, 1},
        {0.5, 179.9999, 1000, 2},
        {0.5, -179.999, 1000, 2},
        {-0.5, -180, 1000, 2},
        {89.999, 45, 1000, 2},
        {-33.9, 18.4, 100, 0},
        {-33.9, 18.4, 100, -1},
        {51.5, -0.12, 1000, 2},
        {10, 20, 1000, 1},
    };
}

std::vector<std::int64_t> SiteIndexGroups()
{
    return {-1, 0, 1, 2, 3, 4};
}

namespace {

std::string Number(double v)
{
    char text[32];
    // 17 significant digits tell any two doubles apart, where std::to_string would stop at six
    // decimals.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string Describe(const Site& s)
{
    return "key " + std::to_string(s.key) + " wire " + std::to_string(s.wireId) + " group " +
           std::to_string(s.groupId) + " at " + Number(s.latitude) + "," + Number(s.longitude) +
           " [" + s.title + "|" + s.description + "|" + s.imageName + "|" + s.devKeys + "]\n";
}

} // namespace

std::string SiteIndexAnswers(const std::function<std::vector<NearSite>(const NearQuery&)>& near,
                             const std::function<std::vector<Site>(std::int64_t groupId)>& group)
{
    std::string out;
    for (const NearQuery& q : SiteIndexQueries()) {
        out += "near " + Number(q.latitude) + "," + Number(q.longitude) + " " + Number(q.feet) +
               " ft group " + std::to_string(q.groupId) + "\n";
        // Written in the order the callback returns them, so a changed order is a difference too.
        for (const NearSite& n : near(q))
            out += "  " + std::to_string(n.distanceFeet) + " ft " + Describe(n.site);
    }
    for (const std::int64_t g : SiteIndexGroups()) {
        out += "group " + std::to_string(g) + "\n";
        for (const Site& s : group(g))
            out += "  " + Describe(s);
    }
    return out;
}

} // namespace kelvo::fixture
