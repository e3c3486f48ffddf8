#pragma once
// kelvo-service's command line: the options, their help text, and the two ways to run
// (serve, or import a site list).

#include "server/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct Options
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765;
    std::string dbPath;
    bool demo = false;
    std::string publicOrigin;
    int threads = 0;
    std::string picturesDir; // empty: the installed demo pictures
    std::string importPath;
    std::string importOsmPath; // --import-osm
    std::string kindsPath;     // --kinds: the kind table in place of the built-in one
    std::string importGpxPath; // --import-gpx
    bool allowEmpty = false;   // an import without a site empties the database
    double guestIdleHours = 6;
    double drainSeconds = 5;            // after SIGTERM, /ready answers 503 and all else is served
    double stopGraceSeconds = 30;       // after the drain, for the answers in flight
    int maxConnectionsPerAddress = 256; // 0: no cap
    double guestRatePerMinute = 20;     // new guest accounts per client address (or /64); 0: none
    double guestRateTotal = 60;         // new guest accounts a minute for the service; 0: no limit
    int guestHeld = 64;                 // guest accounts one address (or /64) holds; 0: no limit
    std::vector<std::string> trustedProxies;
    bool accessLog = false;
    std::string metricsHost;
    std::optional<std::uint16_t> metricsPort; // --metrics-listen; none: no metrics
    bool status = false; // --status: print where the list came from and what it holds
    bool help = false;
    bool version = false;
};

/// The options, or what is wrong with the command line.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string HelpText();

/// The folder of the demo data (demo-sites.csv, pictures/): <exe>/../share/ulvane when
/// installed, else the source tree's resources/demo. Empty when neither exists.
std::string DemoDataDir();

/// Runs kelvo-service; the process exit code.
int Main(int argc, char** argv);

} // namespace kelvo
