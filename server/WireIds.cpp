#include "server/WireIds.h"

#include "server/Geo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <unordered_map>

namespace kelvo {
namespace {

struct Vec3
{
    double x, y, z;
};

Vec3 UnitVector(double lat, double lon)
{
    constexpr double rad = std::numbers::pi / 180.0;
    const double p = lat * rad;
    const double l = lon * rad;
    return {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)};
}

double Chord2(const Vec3& a, const Vec3& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

constexpr std::size_t IdWords = (MaxWireId + 1 + 63) / 64;
using IdBits = std::array<std::uint64_t, IdWords>;

// Points on the unit sphere hashed into cubes of a given edge: the neighbours of a point
// within that chord lie in the 27 cubes around its own, at the poles and the 180th meridian too.
// A crowded cube also keeps the set of wire ids its sites hold, so that a site among many
// neighbours is given an id in time proportional to the ids, not to the neighbours.
class SphereGrid final
{
public:
    static constexpr std::size_t CrowdedCell = 256;

    struct Cell
    {
        std::vector<std::uint32_t> members;
        std::unique_ptr<IdBits> ids; // once the cell holds more than CrowdedCell sites
    };

    explicit SphereGrid(double edge) : m_edge(edge) {}

    void Insert(const Vec3& p, std::uint32_t index, int wireId, const std::vector<Site>& sites)
    {
        Cell& cell = m_cells[Key(CellOf(p.x), CellOf(p.y), CellOf(p.z))];
        cell.members.push_back(index);
        if (!cell.ids && cell.members.size() > CrowdedCell) {
            cell.ids = std::make_unique<IdBits>();
            cell.ids->fill(0);
            for (const std::uint32_t m : cell.members)
                Set(*cell.ids, sites[m].wireId);
        } else if (cell.ids) {
            Set(*cell.ids, wireId);
        }
    }

    template <typename F> void ForEachCellNear(const Vec3& p, F&& f) const
    {
        const std::int64_t cx = CellOf(p.x), cy = CellOf(p.y), cz = CellOf(p.z);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const auto it = m_cells.find(Key(cx + dx, cy + dy, cz + dz));
                    if (it != m_cells.end())
                        f(it->second);
                }
    }

    static void Set(IdBits& bits, int id) { bits[id / 64] |= std::uint64_t(1) << (id % 64); }
    static bool Test(const IdBits& bits, int id) { return bits[id / 64] >> (id % 64) & 1; }

private:
    std::int64_t CellOf(double v) const
    {
        return static_cast<std::int64_t>(std::floor(v / m_edge));
    }
    static std::uint64_t Key(std::int64_t x, std::int64_t y, std::int64_t z)
    {
        constexpr std::uint64_t mask = (1u << 21) - 1;
        return ((std::uint64_t(x) & mask) << 42) | ((std::uint64_t(y) & mask) << 21) |
               (std::uint64_t(z) & mask);
    }

    double m_edge;
    std::unordered_map<std::uint64_t, Cell> m_cells;
};

// The first id from `start` on, and round, that `taken` lacks; 0 when it has them all.
int FirstFreeId(const IdBits& taken, int start)
{
    for (int tried = 0; tried < MaxWireId;) {
        const int id = (start - 1 + tried) % MaxWireId + 1;
        if (id % 64 == 0 && taken[id / 64] == ~std::uint64_t(0) && tried + 64 <= MaxWireId) {
            tried += 64; // a whole word held: skip it
            continue;
        }
        if (!SphereGrid::Test(taken, id))
            return id;
        ++tried;
    }
    return 0;
}

} // namespace

std::size_t AssignWireIds(std::vector<Site>& sites, double uniqueFeet)
{
    return AssignWireIdsKeeping(sites, {}, uniqueFeet);
}

std::size_t AssignWireIdsKeeping(std::vector<Site>& sites, const std::vector<bool>& kept,
                                 double uniqueFeet)
{
    // Up to this many sites in the cubes around a site, each is measured and its id marked;
    // beyond it, crowded cubes answer with the ids they hold (a site there may lie a little
    // farther than `uniqueFeet`, which only makes the choice stricter).
    constexpr std::size_t MeasuredNeighbours = 1024;
    IdBits held{};
    std::vector<std::uint32_t> pending;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (i < kept.size() && kept[i] && sites[i].wireId >= 1 && sites[i].wireId <= MaxWireId) {
            SphereGrid::Set(held, sites[i].wireId);
        } else if (sites[i].key >= 1 && sites[i].key <= MaxWireId) {
            sites[i].wireId = static_cast<int>(sites[i].key);
            SphereGrid::Set(held, sites[i].wireId);
        } else {
            sites[i].wireId = 0;
            pending.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // Free ids from the top down: a list that later gains small keys of its own seldom takes
    // the id a big key had.
    std::vector<int> freeIds;
    for (int id = MaxWireId; id >= 1; --id)
        if (!SphereGrid::Test(held, id))
            freeIds.push_back(id);
    std::vector<std::uint64_t> curve(sites.size());
    for (const std::uint32_t i : pending)
        curve[i] = HilbertIndex(sites[i].latitude, sites[i].longitude);
    std::sort(pending.begin(), pending.end(), [&](std::uint32_t a, std::uint32_t b) {
        return curve[a] != curve[b] ? curve[a] < curve[b] : sites[a].key < sites[b].key;
    });
    if (pending.size() <= freeIds.size()) {
        // Every site an id of its own: a client never takes one site for another.
        for (std::size_t k = 0; k < pending.size(); ++k)
            sites[pending[k]].wireId = freeIds[k];
        return 0;
    }

    // More sites than ids: each free id goes to one site, chosen evenly along the curve; the
    // others share, round-robin along the curve, each with an id that no site within
    // `uniqueFeet` holds, so that sites sharing one lie far apart.
    std::vector<bool> placed(pending.size(), false);
    for (std::size_t j = 0; j < freeIds.size(); ++j) {
        const std::size_t k = j * pending.size() / freeIds.size();
        sites[pending[k]].wireId = freeIds[j];
        placed[k] = true;
    }
    const double angle = uniqueFeet * MetersPerFoot / EarthRadiusMeters;
    const double chord = 2 * std::sin(angle / 2);
    const double chord2 = chord * chord;
    SphereGrid grid(std::max(chord, 1e-9));
    std::vector<Vec3> points(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i)
        points[i] = UnitVector(sites[i].latitude, sites[i].longitude);
    for (std::size_t i = 0; i < sites.size(); ++i)
        if (sites[i].wireId != 0)
            grid.Insert(points[i], static_cast<std::uint32_t>(i), sites[i].wireId, sites);

    IdBits taken{};
    std::vector<const SphereGrid::Cell*> near;
    std::size_t shared = 0;
    int next = 1;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (placed[k])
            continue;
        const std::uint32_t i = pending[k];
        near.clear();
        std::size_t neighbours = 0;
        grid.ForEachCellNear(points[i], [&](const SphereGrid::Cell& cell) {
            near.push_back(&cell);
            neighbours += cell.members.size();
        });
        taken.fill(0);
        for (const SphereGrid::Cell* cell : near) {
            if (cell->ids && neighbours > MeasuredNeighbours) {
                for (std::size_t w = 0; w < IdWords; ++w)
                    taken[w] |= (*cell->ids)[w];
                continue;
            }
            for (const std::uint32_t j : cell->members)
                if (Chord2(points[i], points[j]) <= chord2)
                    SphereGrid::Set(taken, sites[j].wireId);
        }
        int id = FirstFreeId(taken, next);
        if (id == 0) {
            ++shared;
            id = next;
        }
        sites[i].wireId = id;
        next = id % MaxWireId + 1;
        grid.Insert(points[i], i, id, sites);
    }
    return shared;
}

std::size_t SitesSharingWireIds(const std::vector<Site>& sites)
{
    std::vector<std::uint32_t> holders(MaxWireId + 1, 0);
    for (const Site& s : sites)
        if (s.wireId >= 0 && s.wireId <= MaxWireId)
            ++holders[static_cast<std::size_t>(s.wireId)];
    std::size_t sharing = 0;
    for (const std::uint32_t n : holders)
        if (n > 1)
            sharing += n;
    return sharing;
}

double NearestSameWireIdFeet(const std::vector<Site>& sites)
{
    std::unordered_map<int, std::vector<std::size_t>> byId;
    for (std::size_t i = 0; i < sites.size(); ++i)
        byId[sites[i].wireId].push_back(i);
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& [id, members] : byId)
        for (std::size_t a = 0; a < members.size(); ++a)
            for (std::size_t b = a + 1; b < members.size(); ++b) {
                const Site& s = sites[members[a]];
                const Site& t = sites[members[b]];
                nearest = std::min(nearest,
                                   DistanceFeet(s.latitude, s.longitude, t.latitude, t.longitude));
            }
    return nearest;
}

} // namespace kelvo
