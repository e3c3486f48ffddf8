#pragma once
// Sites out of an OpenStreetMap extract (.osm.pbf, .osm, .osm.gz, .osm.bz2), read with
// libosmium: the nodes and enforcement relations the kind table names, titled and described
// from their tags and the roads they lie on, each with its source key ("n123", "r42").

#include "server/OsmKinds.h"
#include "server/Result.h"
#include "server/Site.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

/// What an extract holds for the site list.
struct OsmSites
{
    std::vector<Site> sites;
    std::string dataTime; // the header's replication timestamp ("2027-01-01T21:00:00Z"), if any
};

/// The sites of the extract at `path` (its nodes, then its relations, in the file's order),
/// without key or wire id. Fails,
/// naming the file, when it cannot be read whole (truncated, not OSM, entities in its XML) or
/// a site's data cannot be stored (coordinates out of range, a name over 1 KiB).
Result<OsmSites> ReadOsmSites(const std::string& path, const KindTable& kinds);

/// How an OSM file's name says it is stored; nullopt for one that is no OSM extract.
bool IsOsmFileName(std::string_view path);

/// Degrees 0-359 of a `direction` value that needs no way: "90", "NE", "0;180"; "forward",
/// "backward" and "both" against `wayBearing` (the way's heading at the node, when known).
/// Gives "a" or "a,b", or empty when the value says no direction this can keep.
std::string DirectionDegrees(std::string_view value, std::optional<double> wayBearing);

/// The initial heading from one point to another, in degrees from north, [0, 360).
double BearingDegrees(double lat1, double lon1, double lat2, double lon2);

} // namespace kelvo
