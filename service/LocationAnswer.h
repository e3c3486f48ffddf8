#pragma once
// The "location" elements of a list or near answer turned into records. A malformed element
// (id, latitude, longitude or, for a near answer, distance missing or not a number of its
// width) is skipped and the others still count, so one bad neighbour cannot hide the site
// that should warn.

#include "service/KelvoData.h"
#include "service/LocationCollection.h"

class XmlDocument;
class XmlNode;

namespace Globals {

/// The element index runs in a 16-bit counter: later elements are not read.
inline constexpr int MaxLocationElements = 32767;

/// How much of a site's texts a record keeps, in UTF-8 bytes, as the service itself stores
/// them: a longer text is cut and ends in "…", so that no answer, however large, fills the
/// window, the history or the memory with one site.
inline constexpr qsizetype MaxTitleBytes = 1024;
inline constexpr qsizetype MaxDescriptionBytes = 64 * 1024;
inline constexpr qsizetype MaxDevKeysBytes = 1024;
/// A direction is at most two numbers: more is no direction, and is not kept.
inline constexpr qsizetype MaxDirectionBytes = 64;

enum class LocationFields {
    List, // id, latitude, longitude, description, title, imagename
    Near, // the same plus distance, devkeys and the optional direction
};

/// The record of one "location" element, or null when the element is malformed.
KelvoRecord ReadLocation(const XmlNode& location, LocationFields fields);

/// Every well-formed "kelvo/locations/location" of doc, in document order.
LocationCollectionPtr ReadLocationList(const XmlDocument& doc);

/// The record of the last well-formed "kelvo/locations/location" of doc, or null; its
/// TimeViewed is the present time.
KelvoRecord ReadNearLocation(const XmlDocument& doc);

/// Every well-formed "kelvo/locations/location" of a near answer, in document order, each
/// with the present time as its TimeViewed.
LocationCollectionPtr ReadNearLocations(const XmlDocument& doc);

} // namespace Globals
