/*
 * Loads a whole GPX file into memory, has pugixml parse it and turns each waypoint directly under
 * the root element into a Site. Checks run from the file to the document to the single waypoint,
 * and the first one that fails ends the import with a message that starts with the path. The
 * result is therefore all or nothing: sites gathered before a bad waypoint are dropped with it.
 */
#include "server/GpxImport.h"

#include "server/Utf8.h"
#include "server/Wire.h"

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace kelvo {
namespace {

constexpr std::size_t MaxGpxBytes = std::size_t(1) << 30;

std::string ChildText(const pugi::xml_node& node, const char* name)
{
    // A missing child is a null node in pugixml, whose text reads as "", so a waypoint without a
    // name, desc or type is kept with that field empty.
    return node.child(name).text().as_string();
}

} // namespace

Result<std::vector<Site>> ReadGpxSites(const std::string& path, std::int64_t groupId)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return Fail(path + ": cannot read the file");
    const std::string text = std::move(bytes).str();
    if (text.size() > MaxGpxBytes)
        return Fail(path + ": larger than 1 GiB");
    // pugixml expands no entity but the five of XML itself; a document type, which could
    // declare others, is refused outright rather than read around.
    pugi::xml_document doc;
    // By default pugixml skips a document type silently; parse_doctype keeps it as a node, which
    // the loop below needs in order to find it. The encoding is fixed rather than detected, so the
    // texts' bytes are still checked as UTF-8 for each waypoint.
    const pugi::xml_parse_result parsed = doc.load_buffer(
        text.data(), text.size(),
        pugi::parse_default | pugi::parse_doctype | pugi::parse_declaration, pugi::encoding_utf8);
    if (!parsed)
        return Fail(path + ": not well-formed XML at byte " + std::to_string(parsed.offset) + ": " +
                    parsed.description());
    for (const pugi::xml_node& node : doc.children())
        if (node.type() == pugi::node_doctype)
            return Fail(path + ": declares a document type (DTD); GPX needs none, and entities "
                               "are not read");
    const pugi::xml_node gpx = doc.child("gpx");
    if (!gpx)
        return Fail(path + ": not a GPX file (no <gpx> element)");
    std::vector<Site> sites;
    std::size_t number = 0;
    // Route and track points are not visited. A file without waypoints gives an empty list, not a
    // failure.
    for (const pugi::xml_node& wpt : gpx.children("wpt")) {
        ++number;
        const std::string where = path + ": waypoint " + std::to_string(number);
        const auto lat = StrictDouble(wpt.attribute("lat").as_string());
        const auto lon = StrictDouble(wpt.attribute("lon").as_string());
        if (!lat || !lon)
            return Fail(where + ": lat and lon must be numbers");
        if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
            return Fail(where + ": coordinates out of range");
        Site site;
        site.groupId = groupId;
        site.latitude = *lat;
        site.longitude = *lon;
        site.title = ChildText(wpt, "name");
        site.description = ChildText(wpt, "desc");
        site.devKeys = ChildText(wpt, "type");
        // Limits count bytes, not characters: 1024 bytes hold 512 two-byte letters.
        if (site.title.size() > 1024 || site.devKeys.size() > 1024)
            return Fail(where + ": name or type longer than 1 KiB");
        if (site.description.size() > 64 * 1024)
            return Fail(where + ": desc longer than 64 KiB");
        for (const std::string* s : {&site.title, &site.description, &site.devKeys})
            if (!IsValidUtf8(*s) || s->find('\0') != std::string::npos)
                return Fail(where + ": text that is not UTF-8");
        sites.push_back(std::move(site));
    }
    return sites;
}

} // namespace kelvo
