#pragma once
// The service's sites as every part of it sees them, whichever engine stores them.

#include <cstdint>
#include <string>

namespace kelvo {

struct Site
{
    std::int64_t key = 0; // the site list's id, any positive 64-bit integer
    int wireId = 0;       // the 16-bit id sent to clients
    std::int64_t groupId = 0;
    double latitude = 0;
    double longitude = 0;
    std::string title;
    std::string description;
    std::string imageName; // bare picture file name, absolute http(s) URL, or empty
    std::string devKeys;   // kind of site, may be empty
    // Where the site came from ("n123456", "r42"; empty for a CSV row): a later import that
    // finds the same source again keeps the site's key and wire id.
    std::string source;
    // Degrees 0-359 of the traffic it concerns, or two such values ("90,270"); empty: any.
    std::string direction;
};

/// A stored site's identity: what a later import needs to keep it.
struct SiteIdentity
{
    std::int64_t key = 0;
    int wireId = 0;
    std::string source;
};

struct NearSite
{
    Site site;
    std::int64_t distanceFeet = 0;
};

} // namespace kelvo
