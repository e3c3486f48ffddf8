/*
 * Turns an OpenStreetMap extract into sites in up to four passes over the same file, since each
 * pass needs ids that an earlier one gathered. Relations come first and name the member nodes to
 * remember; nodes give positions and tagged sites; ways give the roads at those nodes; a second
 * node pass fetches the neighbours along the road, only when some direction tag needs them.
 * Sites() then joins the maps into the result, nodes before relations. Extract carries the state
 * between passes, so their order is fixed, and ReadOsmSites turns exceptions into failures that
 * name the path.
 */
#include "server/OsmImport.h"

#include "server/Geo.h"
#include "server/Utf8.h"
#include "server/Wire.h"

#include <osmium/io/any_input.hpp>
#include <osmium/io/reader.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/relation.hpp>
#include <osmium/osm/way.hpp>
#include <protozero/exception.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

namespace kelvo {
namespace {

// Counted in bytes of UTF-8, not characters. Add fails the whole import past either one, and its
// messages spell the sizes out, so they change together with these.
constexpr std::size_t MaxTitleBytes = 1024;
constexpr std::size_t MaxDescriptionBytes = 64 * 1024;

using Tags = std::vector<std::pair<std::string, std::string>>;

// The view points into the given tags, so it is good only as long as they stay in place.
std::optional<std::string_view> TagOf(const Tags& tags, std::string_view key)
{
    for (const auto& [k, v] : tags)
        if (k == key)
            return std::string_view(v);
    return std::nullopt;
}

// The tags lie in the reader's buffer, which goes when the next one is read; what outlives the
// pass has to be copied.
Tags CopyTags(const osmium::TagList& list)
{
    Tags tags;
    for (const osmium::Tag& tag : list)
        tags.emplace_back(tag.key(), tag.value());
    return tags;
}

struct Point
{
    double lat = 0;
    double lon = 0;
};

// A road a site lies on: its name or ref, and the nodes beside the site's along it.
struct RoadAt
{
    std::int64_t wayId = 0;
    std::string name;
    std::string ref;
    std::int64_t before = 0; // 0: the site is the way's first node
    std::int64_t after = 0;  // 0: its last
};

struct NodeSite
{
    std::int64_t id = 0;
    Point at;
    KindMatch kind;
    Tags tags;
};

// device, from and to are node ids by member role, 0 where the relation has no such member.
struct RelationSite
{
    std::int64_t id = 0;
    KindMatch kind;
    Tags tags;
    std::int64_t device = 0, from = 0, to = 0;
};

// Rounding comes before the wrap, so 359.6 becomes 360 and then 0; adding 360 brings -10 to 350.
// The result is 0 to 359.
int RoundDegrees(double degrees)
{
    const long rounded = std::lround(degrees);
    return static_cast<int>(((rounded % 360) + 360) % 360);
}

// The points stand clockwise from north, 22.5 degrees apart: SW is index 10, so 225. Capital
// letters only.
std::optional<double> CardinalDegrees(std::string_view letters)
{
    static constexpr std::array<std::string_view, 16> points = {
        "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
        "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
    for (std::size_t i = 0; i < points.size(); ++i)
        if (letters == points[i])
            return static_cast<double>(i) * 22.5;
    return std::nullopt;
}

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

std::string Words(std::string_view value)
{
    return TagValueInWords(value);
}

// "50" -> "50 km/h", "30 mph" as it stands; nullopt for "none", "signals" and the like.
std::optional<std::string> SpeedLimit(std::string_view value)
{
    if (const auto kmh = StrictInt64(value); kmh && *kmh > 0 && *kmh < 1000)
        return std::to_string(*kmh) + " km/h";
    // More than four characters, so that something stands before the " mph"; the text itself is
    // kept, not the parsed number.
    if (value.size() > 4 && value.substr(value.size() - 4) == " mph" &&
        StrictInt64(value.substr(0, value.size() - 4)))
        return std::string(value);
    return std::nullopt;
}

// Takes a road's name, or its ref where it has none, and joins at most two different ones: ways
// called Main St, Main St and A5 give "Main St / A5". The order is that of the way ids, which
// ReadWays sorts by.
std::string RoadName(const std::vector<RoadAt>& roads)
{
    std::vector<std::string> names;
    for (const RoadAt& road : roads) {
        const std::string& name = !road.name.empty() ? road.name : road.ref;
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 2; ++i)
        joined += (i ? " / " : "") + names[i];
    return joined;
}

std::string TitleOf(const Tags& tags, const std::string& kind, const std::vector<RoadAt>& roads)
{
    if (const auto name = TagOf(tags, "name"); name && !name->empty())
        return std::string(*name);
    const std::string road = RoadName(roads);
    return road.empty() ? kind : kind + ", " + road;
}

// The tags that matter to a driver, in words: "Barriers: full. Lights and bell. Limit 50 km/h."
std::string DescriptionOf(const Tags& tags, std::optional<double> sectionKm)
{
    std::vector<std::string> said;
    if (sectionKm) {
        char km[32];
        std::snprintf(km, sizeof km, "%.1f", *sectionKm);
        said.push_back(std::string("Average speed section, ") + km + " km");
    }
    if (const auto barrier = TagOf(tags, "crossing:barrier")) {
        if (*barrier == "no")
            said.push_back("No barriers");
        else if (*barrier == "yes")
            said.push_back("Barriers");
        else
            said.push_back("Barriers: " + Words(*barrier));
    }
    const bool light = TagOf(tags, "crossing:light") == std::optional<std::string_view>("yes");
    const bool bell = TagOf(tags, "crossing:bell") == std::optional<std::string_view>("yes");
    if (light || bell)
        said.push_back(light && bell ? "Lights and bell" : light ? "Lights" : "Bell");
    if (const auto limit = TagOf(tags, "maxspeed"))
        if (const auto words = SpeedLimit(*limit))
            said.push_back("Limit " + *words);
    if (const auto stop = TagOf(tags, "stop")) {
        if (*stop == "all")
            said.push_back("All-way stop");
        else if (*stop == "minor")
            said.push_back("Stop on the minor road");
    }
    if (const auto fee = TagOf(tags, "fee"); fee && *fee == "yes")
        said.push_back("Fee");
    if (const auto note = TagOf(tags, "description"); note && !note->empty())
        said.push_back(std::string(*note));
    // Each phrase ends in one full stop: a description that brings its own gets no second.
    std::string text;
    for (const std::string& s : said) {
        text += (text.empty() ? "" : " ") + s;
        if (!s.empty() && s.back() != '.')
            text += '.';
    }
    return text;
}

// What the kind table makes of an object's tags; nothing for one marked disused.
std::optional<KindMatch> KindOf(const KindTable& kinds, const osmium::TagList& tags)
{
    if (const char* disused = tags.get_value_by_key("disused");
        disused && std::string_view(disused) == "yes")
        return std::nullopt;
    // libosmium looks keys up by a zero-terminated string, which a string_view need not be, hence
    // the copy. The value returned points into the tag list, not into that copy.
    return kinds.Match([&](std::string_view key) -> std::optional<std::string_view> {
        const std::string k(key);
        const char* value = tags.get_value_by_key(k.c_str());
        return value ? std::optional<std::string_view>(value) : std::nullopt;
    });
}

// Holds what the passes gather and hand on. Read is for one call: the passes add to the members
// and never clear them. The kind table is held by reference and has to outlive the object.
class Extract final
{
public:
    Extract(const std::string& path, const KindTable& kinds) : m_path(path), m_kinds(kinds) {}

    Result<std::vector<Site>> Read()
    {
        if (auto read = ReadRelations(); !read)
            return read.Failed();
        if (auto read = ReadNodes(); !read)
            return read.Failed();
        if (auto read = ReadWays(); !read)
            return read.Failed();
        if (auto read = ReadNeighbours(); !read)
            return read.Failed();
        return Sites();
    }

private:
    // A Reader goes through the file once, so each pass opens its own, told which object types to
    // deliver. The data time comes from the header and stays empty if the file gives none. close()
    // is called here because the destructor would swallow a late read error.
    template <typename Each> void Pass(osmium::osm_entity_bits::type what, Each&& each)
    {
        osmium::io::Reader reader{osmium::io::File{m_path}, what};
        if (m_dataTime.empty())
            m_dataTime = reader.header().get("osmosis_replication_timestamp");
        while (osmium::memory::Buffer buffer = reader.read())
            for (const osmium::OSMObject& object : buffer.select<osmium::OSMObject>())
                each(object);
        reader.close();
    }

    Result<void> ReadRelations()
    {
        Pass(osmium::osm_entity_bits::relation, [&](const osmium::OSMObject& object) {
            if (object.type() != osmium::item_type::relation)
                return;
            const auto& relation = static_cast<const osmium::Relation&>(object);
            // Other relations, routes and borders say, make no site even if their tags match a
            // kind.
            const char* type = relation.tags().get_value_by_key("type");
            if (!type || std::string_view(type) != "enforcement")
                return;
            auto kind = KindOf(m_kinds, relation.tags());
            if (!kind)
                return;
            RelationSite site{relation.id(), std::move(*kind), CopyTags(relation.tags())};
            for (const osmium::RelationMember& member : relation.members()) {
                if (member.type() != osmium::item_type::node)
                    continue;
                const std::string_view role = member.role();
                std::int64_t* slot = role == "device" ? &site.device
                                     : role == "from" ? &site.from
                                     : role == "to"   ? &site.to
                                                      : nullptr;
                // The first member in each role wins, and only that one goes into m_wanted, so
                // ReadNodes keeps no points nobody asks for.
                if (slot && *slot == 0) {
                    *slot = member.ref();
                    m_wanted.insert(member.ref());
                }
            }
            m_relations.push_back(std::move(site));
        });
        return {};
    }

    Result<void> ReadNodes()
    {
        // The callback cannot stop the pass, so after the first bad node it skips the rest, and
        // that failure is the one returned.
        Result<void> failed;
        Pass(osmium::osm_entity_bits::node, [&](const osmium::OSMObject& object) {
            if (object.type() != osmium::item_type::node || !failed)
                return;
            const auto& node = static_cast<const osmium::Node&>(object);
            const osmium::Location location = node.location();
            const bool wanted = m_wanted.count(node.id()) != 0;
            auto kind = node.tags().empty() ? std::nullopt : KindOf(m_kinds, node.tags());
            if (!wanted && !kind)
                return;
            // Asked before valid(), which an undefined location fails too: a missing position is
            // skipped, a wrong one fails the import.
            if (!location.is_defined())
                return; // without a position: nothing to warn at
            if (!location.valid()) {
                failed = Fail("node " + std::to_string(node.id()) + ": coordinates out of range");
                return;
            }
            const Point at{location.lat(), location.lon()};
            // Kept with the tags because Sites() looks there for a direction or a speed limit the
            // relation lacks.
            if (wanted) {
                m_points[node.id()] = at;
                m_nodeTags[node.id()] = CopyTags(node.tags());
            }
            if (kind)
                m_nodes.push_back({node.id(), at, std::move(*kind), CopyTags(node.tags())});
        });
        if (!failed)
            return failed;
        // The relations' devices are their sites: the node does not warn a second time.
        for (const RelationSite& r : m_relations)
            for (const std::int64_t member : {r.device, r.from})
                if (member != 0 && m_points.count(member))
                    m_devices.insert(member);
        // The nodes whose roads Sites() will want: each tagged node, and the device and from
        // members of each relation, the two places where a relation's site can stand. The to
        // member only gives a heading and is left out.
        for (const NodeSite& n : m_nodes)
            m_onRoad.insert(n.id);
        for (const RelationSite& r : m_relations)
            for (const std::int64_t member : {r.device, r.from})
                if (member != 0)
                    m_onRoad.insert(member);
        return {};
    }

    Result<void> ReadWays()
    {
        Pass(osmium::osm_entity_bits::way, [&](const osmium::OSMObject& object) {
            if (object.type() != osmium::item_type::way)
                return;
            const auto& way = static_cast<const osmium::Way&>(object);
            if (!way.tags().has_key("highway"))
                return; // a railway or a river names no road
            const osmium::WayNodeList& nodes = way.nodes();
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const std::int64_t id = nodes[i].ref();
                if (!m_onRoad.count(id))
                    continue;
                RoadAt road;
                road.wayId = way.id();
                road.name = way.tags().get_value_by_key("name", "");
                road.ref = way.tags().get_value_by_key("ref", "");
                road.before = i > 0 ? nodes[i - 1].ref() : 0;
                road.after = i + 1 < nodes.size() ? nodes[i + 1].ref() : 0;
                // An entry made here gets a road at once, so none in m_roads is empty and front()
                // needs no test elsewhere. back() is enough to find a repeat, as one way's nodes
                // come in a row.
                auto& roads = m_roads[id];
                // A closed way passes its first node twice: once is enough.
                if (!roads.empty() && roads.back().wayId == road.wayId)
                    continue;
                roads.push_back(std::move(road));
            }
        });
        // The lowest way id comes first, whatever the file's order, so titles and the road a
        // bearing is taken from do not depend on it.
        for (auto& [id, roads] : m_roads)
            std::sort(roads.begin(), roads.end(),
                      [](const RoadAt& a, const RoadAt& b) { return a.wayId < b.wayId; });
        return {};
    }

    // The locations of the nodes beside a site on its road, for forward and backward.
    Result<void> ReadNeighbours()
    {
        std::unordered_set<std::int64_t> beside;
        const auto want = [&](std::int64_t id, const Tags& tags) {
            const auto direction = TagOf(tags, "direction");
            if (!direction ||
                (*direction != "forward" && *direction != "backward" && *direction != "both"))
                return;
            const auto roads = m_roads.find(id);
            if (roads == m_roads.end())
                return;
            // The first road only, as WayBearing looks at no other; both its sides, as it falls
            // back from one to the other.
            for (const std::int64_t n : {roads->second.front().before, roads->second.front().after})
                if (n != 0)
                    beside.insert(n);
        };
        // Relations are not asked: Sites() gives their direction tags no way bearing.
        for (const NodeSite& n : m_nodes)
            want(n.id, n.tags);
        if (beside.empty())
            return {};
        Pass(osmium::osm_entity_bits::node, [&](const osmium::OSMObject& object) {
            if (object.type() != osmium::item_type::node || !beside.count(object.id()))
                return;
            const osmium::Location location = static_cast<const osmium::Node&>(object).location();
            // A bad position here is passed over, not a failure: WayBearing tries the other side
            // or gives none. emplace leaves a point that ReadNodes stored as it is.
            if (location.valid())
                m_points.emplace(object.id(), Point{location.lat(), location.lon()});
        });
        return {};
    }

    std::optional<Point> PointOf(std::int64_t id) const
    {
        const auto found = m_points.find(id);
        return found == m_points.end() ? std::nullopt : std::optional<Point>(found->second);
    }

    // The heading of the node's first road at the node, in the way's own direction.
    std::optional<double> WayBearing(std::int64_t id, Point at) const
    {
        const auto roads = m_roads.find(id);
        if (roads == m_roads.end())
            return std::nullopt;
        const RoadAt& road = roads->second.front();
        // From the site to the next node, or, where there is none to use, from the node before to
        // the site: both run along the way. A site on the last node of a way going north still
        // gets 0.
        if (const auto after = road.after ? PointOf(road.after) : std::nullopt)
            return BearingDegrees(at.lat, at.lon, after->lat, after->lon);
        if (const auto before = road.before ? PointOf(road.before) : std::nullopt)
            return BearingDegrees(before->lat, before->lon, at.lat, at.lon);
        return std::nullopt;
    }

    const std::vector<RoadAt>& RoadsOf(std::int64_t id) const
    {
        static const std::vector<RoadAt> none;
        const auto roads = m_roads.find(id);
        return roads == m_roads.end() ? none : roads->second;
    }

    Result<void> Add(std::vector<Site>& sites, std::string source, Point at, const KindMatch& kind,
                     const Tags& tags, const std::vector<RoadAt>& roads, std::string direction,
                     std::optional<double> sectionKm)
    {
        Site site;
        site.groupId = kind.groupId;
        site.latitude = at.lat;
        site.longitude = at.lon;
        site.devKeys = kind.kind;
        site.title = TitleOf(tags, kind.kind, roads);
        site.description = DescriptionOf(tags, sectionKm);
        site.direction = std::move(direction);
        site.source = std::move(source);
        if (site.title.size() > MaxTitleBytes)
            return Fail(site.source + ": the title (its name) is longer than 1 KiB");
        if (site.description.size() > MaxDescriptionBytes)
            return Fail(site.source + ": the description is longer than 64 KiB");
        if (!IsValidUtf8(site.title) || !IsValidUtf8(site.description))
            return Fail(site.source + ": a tag is not UTF-8");
        sites.push_back(std::move(site));
        return {};
    }

    Result<std::vector<Site>> Sites()
    {
        std::vector<Site> sites;
        for (const NodeSite& n : m_nodes) {
            if (m_devices.count(n.id))
                continue;
            const auto direction = TagOf(n.tags, "direction");
            std::string degrees =
                direction ? DirectionDegrees(*direction, WayBearing(n.id, n.at)) : std::string();
            // The n or r before the id keeps node 5 and relation 5 apart, as OpenStreetMap numbers
            // the two separately.
            if (auto added = Add(sites, "n" + std::to_string(n.id), n.at, n.kind, n.tags,
                                 RoadsOf(n.id), std::move(degrees), std::nullopt);
                !added)
                return added.Failed();
        }
        for (const RelationSite& r : m_relations) {
            const auto from = PointOf(r.from);
            const auto to = PointOf(r.to);
            const auto device = PointOf(r.device);
            // placeId and place have to pick the same node, since tags and roads are looked up by
            // the one and the site stands at the other. A device whose position is not known gives
            // way to from.
            const std::int64_t placeId = device ? r.device : r.from;
            const auto place = device ? device : from;
            if (!place)
                continue; // no member with a position: nowhere to warn
            // With both ends known, the heading from the one to the other wins over any tag.
            // Failing that, the placed node's direction tag counts, but forward and backward come
            // out empty for want of a way bearing.
            std::string degrees;
            if (from && to)
                degrees = std::to_string(
                    RoundDegrees(BearingDegrees(from->lat, from->lon, to->lat, to->lon)));
            else if (const auto tags = m_nodeTags.find(placeId); tags != m_nodeTags.end())
                if (const auto direction = TagOf(tags->second, "direction"))
                    degrees = DirectionDegrees(*direction, std::nullopt);
            // The straight line between the two ends, not the length of road: 16404 feet * 0.3048
            // / 1000 is 5.0 km.
            std::optional<double> sectionKm;
            if (from && to &&
                TagOf(r.tags, "enforcement") == std::optional<std::string_view>("average_speed"))
                sectionKm =
                    DistanceFeet(from->lat, from->lon, to->lat, to->lon) * MetersPerFoot / 1000.0;
            // A copy, so the added limit stays out of m_relations; the relation's own maxspeed
            // wins.
            Tags tags = r.tags;
            // The limit is often on the device rather than on the relation.
            if (!TagOf(tags, "maxspeed"))
                if (const auto node = m_nodeTags.find(placeId); node != m_nodeTags.end())
                    if (const auto limit = TagOf(node->second, "maxspeed"))
                        tags.emplace_back("maxspeed", std::string(*limit));
            if (auto added = Add(sites, "r" + std::to_string(r.id), *place, r.kind, tags,
                                 RoadsOf(placeId), std::move(degrees), sectionKm);
                !added)
                return added.Failed();
        }
        return sites;
    }

public:
    const std::string& DataTime() const { return m_dataTime; }

private:
    std::string m_path;
    std::string m_dataTime;
    const KindTable& m_kinds;
    std::vector<RelationSite> m_relations;
    std::vector<NodeSite> m_nodes;
    std::unordered_set<std::int64_t> m_wanted;  // relation members
    std::unordered_set<std::int64_t> m_devices; // members that are a relation's site
    std::unordered_set<std::int64_t> m_onRoad;  // nodes whose roads are looked for
    std::unordered_map<std::int64_t, Point> m_points;
    std::unordered_map<std::int64_t, Tags> m_nodeTags;
    std::unordered_map<std::int64_t, std::vector<RoadAt>> m_roads;
};

bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

} // namespace

// Case counts: map.OSM is refused, and so is map.pbf, without the .osm before it.
bool IsOsmFileName(std::string_view path)
{
    return EndsWith(path, ".osm.pbf") || EndsWith(path, ".osm") || EndsWith(path, ".osm.gz") ||
           EndsWith(path, ".osm.bz2");
}

// The initial heading of the great circle, clockwise from north. atan2 gives -180 to 180, so the
// negative half is moved up: due west on the equator comes out as -90 and is returned as 270.
double BearingDegrees(double lat1, double lon1, double lat2, double lon2)
{
    constexpr double rad = std::numbers::pi / 180.0;
    const double p1 = lat1 * rad, p2 = lat2 * rad, dl = (lon2 - lon1) * rad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    const double degrees = std::atan2(y, x) / rad;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

// Reads a list split by semicolons into one or two headings: "90;270" gives "90,270", "0;360"
// gives "0" as the two wrap to the same, and "both" on a bearing of 30 gives "30,210". One part it
// cannot read empties the whole answer.
std::string DirectionDegrees(std::string_view value, std::optional<double> wayBearing)
{
    std::vector<int> degrees;
    const auto add = [&](double d) {
        const int rounded = RoundDegrees(d);
        if (std::find(degrees.begin(), degrees.end(), rounded) == degrees.end())
            degrees.push_back(rounded);
    };
    std::size_t at = 0;
    for (;;) {
        const auto semicolon = value.find(';', at);
        const std::string_view part = Trimmed(
            value.substr(at, semicolon == std::string_view::npos ? semicolon : semicolon - at));
        // A number out of range, 400 say, matches none of the later cases either and so ends in
        // the empty answer.
        if (const auto number = StrictDouble(part); number && *number >= 0 && *number <= 360)
            add(*number);
        else if (const auto cardinal = CardinalDegrees(part))
            add(*cardinal);
        else if (part == "forward" && wayBearing)
            add(*wayBearing);
        else if (part == "backward" && wayBearing)
            add(*wayBearing + 180.0);
        else if (part == "both" && wayBearing) {
            add(*wayBearing);
            add(*wayBearing + 180.0);
        } else
            return {}; // a value this cannot read says nothing sure: any direction
        if (semicolon == std::string_view::npos)
            break;
        at = semicolon + 1;
    }
    // Three or more headings are not narrowed to two: the answer is empty, as for a value that
    // cannot be read.
    if (degrees.empty() || degrees.size() > 2)
        return {};
    std::string text = std::to_string(degrees[0]);
    if (degrees.size() == 2)
        text += "," + std::to_string(degrees[1]);
    return text;
}

Result<OsmSites> ReadOsmSites(const std::string& path, const KindTable& kinds)
{
    // libosmium picks its parser by the file name, so a wrong name is refused before the file is
    // opened.
    if (!IsOsmFileName(path))
        return Fail(path + ": not an OSM extract by its name (.osm.pbf, .osm, .osm.gz, .osm.bz2)");
    // libosmium reports what it cannot read by throwing; here it becomes a failure that names
    // the file.
    try {
        Extract extract(path, kinds);
        auto sites = extract.Read();
        if (!sites)
            return Fail(path + ": " + sites.Error());
        return OsmSites{std::move(*sites), extract.DataTime()};
    } catch (const protozero::exception& e) {
        // protozero says only what it ran into ("end of buffer exception").
        return Fail(path + ": damaged PBF data (" + e.what() + ")");
    } catch (const std::exception& e) {
        // protozero's exception derives from std::exception too, so its handler has to stand first
        // or this one would take it.
        return Fail(path + ": " + e.what());
    }
}

} // namespace kelvo
