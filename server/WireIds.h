#pragma once
// The 16-bit ids that clients see for sites whose own id does not fit.

#include "server/Site.h"

#include <cstddef>
#include <vector>

namespace kelvo {

/// The largest id a client can hold: the protocol's ids are 16-bit signed.
inline constexpr int MaxWireId = 32767;

/// When more sites than ids must share them, two sites closer than this never share one
/// (unless more than 32767 sites crowd within it).
inline constexpr double WireIdUniqueFeet = 2 * 5280.0;

/// Sets every site's wireId: the key itself when it lies in 1..32767; otherwise an id that no
/// other site holds, as long as such ids remain. Only a list with more sites than ids shares
/// them: each id is given out once before any is given twice, and a site that shares one gets
/// an id that no site within `uniqueFeet` of it holds, handed out round-robin along a Hilbert
/// curve so that sites sharing one lie far apart. Deterministic: the same list gives the same ids.
/// Returns the number of sites that had to share an id with a site within `uniqueFeet`.
[[nodiscard]] std::size_t AssignWireIds(std::vector<Site>& sites,
                                        double uniqueFeet = WireIdUniqueFeet);

/// The same, but every site with `kept[i]` keeps the wire id it has (a site a later import
/// found again), and no other site is given one of those while free ids remain.
[[nodiscard]] std::size_t AssignWireIdsKeeping(std::vector<Site>& sites,
                                               const std::vector<bool>& kept,
                                               double uniqueFeet = WireIdUniqueFeet);

/// The number of sites whose wire id another site holds too.
std::size_t SitesSharingWireIds(const std::vector<Site>& sites);

/// The smallest distance in feet between two sites with the same wire id (infinity if none).
double NearestSameWireIdFeet(const std::vector<Site>& sites);

} // namespace kelvo
