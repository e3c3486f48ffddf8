// Writes a synthetic OpenStreetMap extract for the import benchmark:
//
//     make_synthetic_osm OUT.osm.pbf NODES MATCHING
//
// NODES nodes on a grid, strung ten at a time into named residential ways; MATCHING of them,
// spread evenly, tagged as stop signs, speed cameras (with a limit) and level crossings in turn,
// every other one with direction=forward, so that the import reads every pass it has.

#include <osmium/builder/attr.hpp>
#include <osmium/io/any_output.hpp>
#include <osmium/io/writer.hpp>
#include <osmium/memory/buffer.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

// Fills one growing buffer with nodes and then with ways, handing it to the writer each time more
// than 8 MiB is committed. Nodes are numbered from 1 without gaps and the ways refer to them by
// those numbers, so both loops must keep the same numbering. Wrong arguments end with code 2, an
// exception while writing with code 1.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_synthetic_osm OUT.osm.pbf NODES MATCHING\n");
        return 2;
    }
    const std::int64_t nodes = std::atoll(argv[2]);
    const std::int64_t matching = std::atoll(argv[3]);
    if (nodes < 10 || matching < 0 || matching > nodes) {
        std::fprintf(stderr, "make_synthetic_osm: want NODES >= 10 and 0 <= MATCHING <= NODES\n");
        return 2;
    }
    using namespace osmium::builder::attr;
    using osmium::builder::add_node;
    using osmium::builder::add_way;
    try {
        osmium::io::Header header;
        header.set("generator", "make_synthetic_osm");
        header.set("osmosis_replication_timestamp", "2026-12-31T21:00:00Z");
        osmium::io::Writer writer{osmium::io::File{argv[1]}, header, osmium::io::overwrite::allow};
        constexpr std::size_t flushAt = std::size_t(8) << 20;
        osmium::memory::Buffer buffer{flushAt * 2, osmium::memory::Buffer::auto_grow::yes};
        // The writer takes the buffer over, so a fresh one must replace it before the next object
        // is added. Its capacity is twice the threshold, which leaves room for the object that
        // crosses it.
        const auto flush = [&](bool always) {
            if (always || buffer.committed() > flushAt) {
                writer(std::move(buffer));
                buffer =
                    osmium::memory::Buffer{flushAt * 2, osmium::memory::Buffer::auto_grow::yes};
            }
        };
        // The gap between tagged nodes, rounded down; it is at least 1 when MATCHING is not 0, and
        // 0 switches tagging off.
        const std::int64_t every = matching ? nodes / matching : 0;
        std::int64_t tagged = 0;
        for (std::int64_t id = 1; id <= nodes; ++id) {
            // Rows of 4000 nodes: id 4001 is row 1, column 1, so latitude 40.0005 and longitude
            // -2.9995.
            const double lat = 40.0 + static_cast<double>(id / 4000) * 0.0005;
            const double lon = -3.0 + static_cast<double>(id % 4000) * 0.0005;
            // The count needs its own limit because the gap is rounded down: 10 nodes with 4
            // matching give a gap of 2, and id 10 would be a fifth.
            if (every && id % every == 0 && tagged < matching) {
                // Read before the switch advances the count. Kinds repeat after three and
                // directions after two, so stops come as forward, then N, and cameras as 90, then
                // forward.
                const bool forward = tagged % 2 == 0;
                switch (tagged++ % 3) {
                case 0:
                    add_node(buffer, _id(id), _version(1), _location(lon, lat),
                             _tag("highway", "stop"), _tag("direction", forward ? "forward" : "N"));
                    break;
                case 1:
                    add_node(buffer, _id(id), _version(1), _location(lon, lat),
                             _tag("highway", "speed_camera"), _tag("maxspeed", "50"),
                             _tag("direction", forward ? "forward" : "90"));
                    break;
                default:
                    add_node(buffer, _id(id), _version(1), _location(lon, lat),
                             _tag("railway", "level_crossing"), _tag("crossing:barrier", "half"));
                }
            } else {
                add_node(buffer, _id(id), _version(1), _location(lon, lat));
            }
            flush(false);
        }
        std::vector<osmium::object_id_type> refs(10);
        // Way 2 takes nodes 11 to 20. Nodes left over after the last full ten belong to no way.
        for (std::int64_t way = 1; way * 10 <= nodes; ++way) {
            for (std::int64_t k = 0; k < 10; ++k)
                refs[static_cast<std::size_t>(k)] = (way - 1) * 10 + k + 1;
            const std::string name = "Road " + std::to_string(way);
            add_way(buffer, _id(way), _version(1), _nodes(refs), _tag("highway", "residential"),
                    _tag("name", name));
            flush(false);
        }
        flush(true);
        // Closed here so that a late write error reaches the catch below, which the writer's
        // destructor could not do.
        writer.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_synthetic_osm: %s\n", e.what());
        return 1;
    }
    return 0;
}
