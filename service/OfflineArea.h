#pragma once
// The sites of the area around the car as the offline cache holds them, and the near check over
// them that stands in for FindNear while the service cannot be reached. The answer is the one
// the service gives for a list equal to the area (service/NearRule.h), as long as the position
// lies where the area is whole.

#include "service/KelvoData.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ulvane::offline {

/// What an area answer holds at most; the service cuts its answer there too.
inline constexpr int MaxAreaSites = 100000;
/// The radius of an area: more than 0, at most this.
inline constexpr double MaxAreaMiles = 50.0;

struct CachedSite
{
    std::int64_t key = 0; // the site list's own id: the near rule's order among equals
    int id = 0;           // the 16-bit id the answers carry
    double latitude = 0;  // as the service holds it
    double longitude = 0;
    QString title;
    QString description;
    QString imageName;
    QString devKeys;
    QString direction; // as the answer gave it, empty when unknown
};

struct Area
{
    QString origin;           // the service it came from
    std::int64_t version = 0; // the service's list version
    double latitude = 0;      // the centre asked for
    double longitude = 0;
    double miles = 0;
    bool cut = false;              // the service held more sites than one answer carries
    double wholeFeet = 0;          // within this of the centre every site is there
    std::int64_t fetchedAt = 0;    // seconds since the epoch (UTC)
    std::vector<CachedSite> sites; // by latitude
    std::vector<double> latitudes; // the same order: the search's first step

    /// Puts the sites in the search's order and sets wholeFeet from the radius (or, when cut,
    /// from the farthest site that came).
    void Prepare();
};

using AreaPtr = std::shared_ptr<const Area>;

/// How an area answer was read.
struct AreaReading
{
    std::optional<Area> area; // set when the answer was read
    QString error;            // why not, for the state line
    bool notLoggedOn = false; // the service answered "not logged on" (return code 2)
};

/// Reads an area answer: version, locations (at most MaxAreaSites; malformed elements are left
/// out, as a near answer's are), the cut-off mark. `latitude`, `longitude`, `miles` are what was
/// asked. `stop()` is looked at now and then: true gives up.
AreaReading ReadAreaAnswer(const QByteArray& body, double latitude, double longitude, double miles,
                           const std::function<bool()>& stop = {});

/// What the near check found.
struct NearFromCache
{
    bool covered = false; // the position lies where the area is whole
    KelvoRecord site;     // the nearest site within feet (FindNear's last element), or null
};

/// True when every site within feet of the position is in the area.
bool AreaCovers(const Area& area, double latitude, double longitude, double feet);

/// FindNear over the area for the position the service would have been sent: the last element
/// of the answer the service would give, with its distance and a fresh TimeViewed. The
/// coordinates are the values of the texts the query sends.
NearFromCache FindNearInArea(const Area& area, double latitude, double longitude, double feet);

/// Every site of FindNear's answer, in its order, with its distance (the tests compare these).
struct NearCandidate
{
    const CachedSite* site = nullptr;
    std::int64_t key = 0;
    std::int64_t distanceFeet = 0;
};
std::vector<NearCandidate> NearAnswerInArea(const Area& area, double latitude, double longitude,
                                            double feet);

/// The record of a cached site, read as a near answer's element would be.
KelvoRecord RecordOf(const CachedSite& site, std::int64_t distanceFeet);

} // namespace ulvane::offline
