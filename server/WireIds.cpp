#include "server/WireIds.h"

#include "server/Geo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <unordered_map>

namespace kelvo {
namespace {

// Hilbert curve index of a point on a 65536 x 65536 grid of longitude and latitude.
std::uint64_t HilbertIndex(double lat, double lon)
{
    constexpr std::uint32_t n = 1u << 16;
    auto x =
        static_cast<std::uint32_t>(std::clamp((lon + 180.0) / 360.0 * (n - 1), 0.0, double(n - 1)));
    auto y =
        static_cast<std::uint32_t>(std::clamp((lat + 90.0) / 180.0 * (n - 1), 0.0, double(n - 1)));
    std::uint64_t d = 0;
    for (std::uint32_t s = n / 2; s > 0; s /= 2) {
        const std::uint32_t rx = (x & s) ? 1 : 0;
        const std::uint32_t ry = (y & s) ? 1 : 0;
        d += std::uint64_t(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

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

// Points on the unit sphere hashed into cubes of a given edge: the neighbours of a point
// within that chord lie in the 27 cubes around its own, at the poles and the 180th meridian too.
class SphereGrid final
{
public:
    explicit SphereGrid(double edge) : m_edge(edge) {}

    void Insert(const Vec3& p, std::uint32_t index)
    {
        m_cells[Key(Cell(p.x), Cell(p.y), Cell(p.z))].push_back(index);
    }

    template <typename F> void ForEachNear(const Vec3& p, F&& f) const
    {
        const std::int64_t cx = Cell(p.x), cy = Cell(p.y), cz = Cell(p.z);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const auto it = m_cells.find(Key(cx + dx, cy + dy, cz + dz));
                    if (it == m_cells.end())
                        continue;
                    for (const std::uint32_t index : it->second)
                        f(index);
                }
    }

private:
    std::int64_t Cell(double v) const { return static_cast<std::int64_t>(std::floor(v / m_edge)); }
    static std::uint64_t Key(std::int64_t x, std::int64_t y, std::int64_t z)
    {
        constexpr std::uint64_t mask = (1u << 21) - 1;
        return ((std::uint64_t(x) & mask) << 42) | ((std::uint64_t(y) & mask) << 21) |
               (std::uint64_t(z) & mask);
    }

    double m_edge;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_cells;
};

} // namespace

std::size_t AssignWireIds(std::vector<Site>& sites, double uniqueFeet)
{
    constexpr int maxId = 32767;
    const double angle = uniqueFeet * MetersPerFoot / EarthRadiusMeters;
    const double chord = 2 * std::sin(angle / 2);
    const double chord2 = chord * chord;
    SphereGrid grid(std::max(chord, 1e-9));
    std::vector<Vec3> points(sites.size());
    std::vector<std::uint32_t> pending;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        points[i] = UnitVector(sites[i].latitude, sites[i].longitude);
        if (sites[i].key >= 1 && sites[i].key <= maxId) {
            sites[i].wireId = static_cast<int>(sites[i].key);
            grid.Insert(points[i], static_cast<std::uint32_t>(i));
        } else {
            pending.push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::vector<std::uint64_t> curve(sites.size());
    for (const std::uint32_t i : pending)
        curve[i] = HilbertIndex(sites[i].latitude, sites[i].longitude);
    std::sort(pending.begin(), pending.end(), [&](std::uint32_t a, std::uint32_t b) {
        return curve[a] != curve[b] ? curve[a] < curve[b] : sites[a].key < sites[b].key;
    });

    std::vector<std::uint32_t> takenBy(maxId + 1, 0);
    std::size_t shared = 0;
    int next = 1;
    std::uint32_t mark = 0;
    for (const std::uint32_t i : pending) {
        ++mark;
        grid.ForEachNear(points[i], [&](std::uint32_t j) {
            if (Chord2(points[i], points[j]) <= chord2)
                takenBy[sites[j].wireId] = mark;
        });
        int id = next;
        int tried = 0;
        while (takenBy[id] == mark && tried < maxId) {
            id = id % maxId + 1;
            ++tried;
        }
        if (tried == maxId) {
            ++shared;
            id = next;
        }
        sites[i].wireId = id;
        next = id % maxId + 1;
        grid.Insert(points[i], i);
    }
    return shared;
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
