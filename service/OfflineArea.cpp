/*
 * Reads an area answer from the service into an Area and answers near queries from it.
 * ReadAreaAnswer turns the XML body into sites and ends with Prepare, which orders them and works
 * out how far from the centre the list is complete. FindNearInArea first asks AreaCovers whether
 * the area can decide the question, then takes the last candidate of NearAnswerInArea and turns it
 * into a record. The searches rely on what Prepare leaves behind, so it must run again after a
 * change to sites, miles or cut.
 */
#include "service/OfflineArea.h"

#include "service/LocationAnswer.h"
#include "service/NearRule.h"

#include "common/DateTime.h"
#include "common/NumberText.h"
#include "common/ServiceText.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace ulvane::offline {
namespace {

// Accepts surrounding blanks but nothing else beside the number: "12x" stops the parse before the
// end and gives nullopt, as do an empty text and a value too large for 64 bits.
std::optional<std::int64_t> readInt64(QStringView text)
{
    const QByteArray latin = text.trimmed().toLatin1();
    std::int64_t value = 0;
    const char* end = latin.constData() + latin.size();
    const auto [ptr, ec] = std::from_chars(latin.constData(), end, value);
    if (latin.isEmpty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

// The text the service writes for a coordinate (the shortest that reads back as the value):
// a record from the cache is read from it as one from the answer is.
float singleOfService(double value)
{
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{})
        return static_cast<float>(value);
    return ReadSingle(std::string_view(buffer, static_cast<std::size_t>(ptr - buffer)))
        .value_or(static_cast<float>(value));
}

// One "location" element, its reader on the start tag; the reader ends on its end tag.
std::optional<CachedSite> readLocation(QXmlStreamReader& xml)
{
    // Optionals tell a child that is absent or unreadable from a genuine 0, which is a valid
    // latitude or longitude.
    std::optional<int16_t> id;
    std::optional<double> latitude, longitude;
    std::optional<std::int64_t> key;
    CachedSite site;
    // The loop ends at the end tag of the location itself, which leaves the caller's own loop on
    // the right level.
    while (xml.readNextStartElement()) {
        const QStringView name = xml.name();
        // Every child is read whole, so one with markup inside still ends where it should.
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        if (name == u"id")
            id = ReadInt16(text);
        else if (name == u"latitude")
            latitude = ReadDouble(text);
        else if (name == u"longitude")
            longitude = ReadDouble(text);
        else if (name == u"key")
            key = readInt64(text);
        else if (name == u"title")
            site.title = CappedText(text, Globals::MaxTitleBytes);
        else if (name == u"description")
            site.description = CappedText(text, Globals::MaxDescriptionBytes);
        else if (name == u"imagename")
            site.imageName = text;
        else if (name == u"devkeys")
            site.devKeys = CappedText(text, Globals::MaxDevKeysBytes);
        else if (name == u"direction")
            site.direction = text.left(64); // one or two angles
    }
    // Texts may be missing, but without an id, a key and a position within 90 and 180 degrees the
    // site could not be searched or ordered, so the whole element is dropped.
    if (!id || !latitude || !longitude || !key || std::abs(*latitude) > 90.0 ||
        std::abs(*longitude) > 180.0)
        return std::nullopt;
    site.id = *id;
    site.latitude = *latitude;
    site.longitude = *longitude;
    site.key = *key;
    return site;
}

} // namespace

// Sorts by key first so that equal keys stand side by side for std::unique, then by latitude for
// the binary search. Both callers run it last, once the sites and the cut mark are known.
void Area::Prepare()
{
    // One site once: the file keeps sites by key.
    std::sort(sites.begin(), sites.end(),
              [](const CachedSite& a, const CachedSite& b) { return a.key < b.key; });
    sites.erase(
        std::unique(sites.begin(), sites.end(),
                    [](const CachedSite& a, const CachedSite& b) { return a.key == b.key; }),
        sites.end());
    std::stable_sort(sites.begin(), sites.end(), [](const CachedSite& a, const CachedSite& b) {
        return a.latitude != b.latitude ? a.latitude < b.latitude : a.key < b.key;
    });
    // Entry i of latitudes belongs to entry i of sites; NearAnswerInArea turns a position in one
    // into an index in the other.
    latitudes.resize(sites.size());
    std::transform(sites.begin(), sites.end(), latitudes.begin(),
                   [](const CachedSite& s) { return s.latitude; });
    wholeFeet = miles * nearrule::FeetPerMile;
    if (cut) {
        // The answer is nearest first: every site nearer than the farthest that came is there.
        double farthest = 0;
        for (const CachedSite& s : sites)
            farthest = std::max(
                farthest, nearrule::DistanceFeet(latitude, longitude, s.latitude, s.longitude));
        // One foot is taken off because other sites at the farthest distance may have been cut
        // away. With 10 miles (52800 feet) and a farthest site at 31000 feet, wholeFeet becomes
        // 30999. A cut area without sites gets 0 and so covers nothing.
        wholeFeet = std::min(wholeFeet, std::max(0.0, farthest - 1.0));
    }
}

// Walks the body once as a stream. The area is handed out only at the very end, so each early
// return carries an error and no half-read area. The centre and radius are taken from the
// arguments; origin and fetchedAt keep their defaults here.
AreaReading ReadAreaAnswer(const QByteArray& body, double latitude, double longitude, double miles,
                           const std::function<bool()>& stop)
{
    AreaReading out;
    QXmlStreamReader xml(body);
    if (!xml.readNextStartElement() || xml.name() != u"kelvo") {
        out.error = QStringLiteral("the area answer is not the service's");
        return out;
    }
    const QStringView code = xml.attributes().value(QStringLiteral("returncode"));
    // A missing attribute fails this test as well and is reported as "none". Code 2 also sets
    // notLoggedOn, so the caller can tell it from the other refusals.
    if (code != u"0") {
        out.notLoggedOn = code == u"2";
        out.error = QStringLiteral("the service refused the area (return code %1)")
                        .arg(code.isNull() ? QStringLiteral("none") : code.toString());
        return out;
    }
    Area area;
    area.latitude = latitude;
    area.longitude = longitude;
    area.miles = miles;
    // Kept apart from the number, since 0 is also what an unreadable version leaves in
    // area.version.
    bool haveVersion = false;
    int seen = 0;
    while (xml.readNextStartElement()) {
        if (xml.name() == u"version") {
            const auto v = readInt64(xml.readElementText());
            haveVersion = v.has_value();
            area.version = v.value_or(0);
        } else if (xml.name() == u"cut") {
            area.cut = true;
            xml.skipCurrentElement();
        } else if (xml.name() == u"locations") {
            while (xml.readNextStartElement()) {
                if (xml.name() != u"location" || seen >= MaxAreaSites) {
                    // More than an answer may hold: the rest is not read, the area is cut.
                    if (seen >= MaxAreaSites)
                        area.cut = true;
                    xml.skipCurrentElement();
                    continue;
                }
                // Malformed elements count too, so MaxAreaSites bounds the elements read and not
                // just the sites kept.
                ++seen;
                if (auto site = readLocation(xml))
                    area.sites.push_back(std::move(*site));
                // The mask is 0 at 1024, 2048 and so on, so stop() is asked once per 1024
                // elements.
                if (stop && (seen & 1023) == 0 && stop()) {
                    out.error = QStringLiteral("stopped");
                    return out;
                }
            }
        } else {
            xml.skipCurrentElement();
        }
    }
    // The loops above end in the same way on a parse error as on the last element. Without this
    // check a body broken off halfway would pass for a shorter, complete list.
    if (xml.hasError()) {
        out.error = QStringLiteral("the area answer is malformed: %1").arg(xml.errorString());
        return out;
    }
    if (!haveVersion) {
        out.error = QStringLiteral("the area answer has no list version");
        return out;
    }
    area.Prepare();
    out.area = std::move(area);
    return out;
}

// Narrows the sites to a band of latitude by binary search, then measures each one left. The
// candidates point into area.sites, so the area must outlive them unchanged.
std::vector<NearCandidate> NearAnswerInArea(const Area& area, double latitude, double longitude,
                                            double feet)
{
    std::vector<NearCandidate> out;
    // For 5280 feet this is about 0.0145 degrees, so at latitude 45 only sites from about 44.9855
    // to 45.0145 are measured.
    const double reach = nearrule::LatitudeReachDegrees(feet);
    const auto first =
        std::lower_bound(area.latitudes.begin(), area.latitudes.end(), latitude - reach);
    const auto last = std::upper_bound(first, area.latitudes.end(), latitude + reach);
    for (auto it = first; it != last; ++it) {
        const CachedSite& s = area.sites[static_cast<std::size_t>(it - area.latitudes.begin())];
        const std::int64_t d =
            nearrule::NearDistanceFeet(latitude, longitude, feet, s.latitude, s.longitude);
        // The limit applies to the rounded distance: with 1000 feet, a site at 1000.4 is kept as
        // 1000 and one at 1000.6 comes back as -1.
        if (d >= 0)
            out.push_back({&s, s.key, d});
    }
    std::sort(out.begin(), out.end(), nearrule::NearOrderBefore<NearCandidate>);
    return out;
}

// The coordinates take the detour through text so that they round to the same float as those of an
// online answer. TimeViewed is left to the caller.
KelvoRecord RecordOf(const CachedSite& site, std::int64_t distanceFeet)
{
    auto record = std::make_shared<KelvoData>();
    record->setID(static_cast<int16_t>(site.id));
    record->setLatitude(singleOfService(site.latitude));
    record->setLongitude(singleOfService(site.longitude));
    record->setDesc(site.description);
    record->setTitle(site.title);
    record->setImageURL(site.imageName);
    record->setDistance(static_cast<int16_t>(distanceFeet));
    record->setDevKeys(site.devKeys);
    record->setDirection(site.direction);
    return record;
}

// A site within feet of the position is at most the sum of both distances from the centre; the
// extra foot allows for rounding. With wholeFeet 264000 and feet 5000, a position 200000 feet out
// is covered (205001), one 259000 feet out is not (264001).
bool AreaCovers(const Area& area, double latitude, double longitude, double feet)
{
    return nearrule::DistanceFeet(area.latitude, area.longitude, latitude, longitude) + feet +
               1.0 <=
           area.wholeFeet;
}

// A null site means "none near" only when covered is true; otherwise the area cannot tell.
NearFromCache FindNearInArea(const Area& area, double latitude, double longitude, double feet)
{
    NearFromCache out;
    out.covered = AreaCovers(area, latitude, longitude, feet);
    if (!out.covered)
        return out;
    const std::vector<NearCandidate> answer = NearAnswerInArea(area, latitude, longitude, feet);
    if (answer.empty())
        return out;
    // Candidates run farthest first, so the last is the nearest, and the one with the smallest key
    // among equals.
    out.site = RecordOf(*answer.back().site, answer.back().distanceFeet);
    out.site->setTimeViewed(Now());
    return out;
}

} // namespace ulvane::offline
