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
};

struct NearSite
{
    Site site;
    std::int64_t distanceFeet = 0;
};

} // namespace kelvo
