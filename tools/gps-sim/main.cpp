// gps-sim [--at LAT,LON | --route FILE] [--link PATH] [--rate SECONDS] [--speed KMH] [--rmc]
//         | --version | --help
// Plays a GPS receiver on a pseudo-terminal: prints the slave device's path on the first line
// of standard output and writes NMEA sentences to it until SIGINT or SIGTERM.

#include "common/NumberText.h"
#include "common/Version.h"
#include "tools/gps-sim/Simulator.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A type that a signal handler may write while the main loop reads it.
volatile std::sig_atomic_t g_stop = 0;

// Does nothing but set the flag; removing the link and closing the device happen in main once its
// loop has seen it.
void onSignal(int)
{
    g_stop = 1;
}

const char kUsage[] =
    "Usage: gps-sim [--at LAT,LON | --route FILE] [--link PATH] [--rate SECONDS]\n"
    "               [--speed KMH] [--rmc] [--talker XX] [--status A|V] [--bad-checksum]\n"
    "Plays a GPS receiver on a pseudo-terminal. The first line of standard output is the\n"
    "device to open (such as /dev/pts/3); then one $GPGLL sentence goes out per period.\n"
    "\n"
    "  --at LAT,LON     a fixed position in decimal degrees, south and west negative\n"
    "                   (default 34.0365,-81.13267)\n"
    "  --route FILE     one \"lat,lon\" per line, visited in turn and looping at the end;\n"
    "                   a line \"lat,lon,kmh\" drives on from that point at kmh km/h (above\n"
    "                   0, at most 1500) until a later line gives another speed; or a\n"
    "                   recorded NMEA log (its first line starts with \"$\"), replayed as\n"
    "                   it stands, one period per $GPGLL line (\"#\" lines are skipped)\n"
    "  --speed KMH      drive along the route at KMH km/h instead of one point per period:\n"
    "                   each period moves on by KMH x the period along the great circles\n"
    "                   between the points, the last point leading back to the first; a\n"
    "                   speed on a route line overrides it from that point on\n"
    "  --rmc            also send $GPRMC and $GPVTG (speed and course over ground, before\n"
    "                   the $GPGLL of each period); standing, the course is left empty\n"
    "  --link PATH      also make PATH a symlink to the device (an old symlink there is\n"
    "                   replaced; the link is removed on exit)\n"
    "  --rate SECONDS   the period, 1 by default (0.001 to 3600)\n"
    "  --talker XX      the talker of the sentences made from --at or a route: two capital\n"
    "                   letters, GP by default (GN: a multi-constellation receiver)\n"
    "  --status A|V     A (default): a valid fix; V: a void fix (status V, mode N) that\n"
    "                   still carries the position\n"
    "  --bad-checksum   every checksum one off, as a noisy line would make it\n"
    "                   (a recorded log is replayed as it stands: --rmc and these three\n"
    "                   leave it alone)\n"
    "  --version        print the version and exit\n"
    "  -h, --help       this text\n"
    "\n"
    "Output that nobody reads is dropped once the terminal's queue is full. SIGINT or SIGTERM\n"
    "ends the program.\n";

// Returns 2 so that main can hand it straight on as the exit status; failures of the system calls
// in main return 1 instead.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "gps-sim: %s\n(see gps-sim --help)\n", message.c_str());
    return 2;
}

struct Options
{
    gpssim::Point at{34.0365, -81.13267};
    std::string route;
    std::string link;
    double rate = 1.0;
    std::optional<double> speedKmh;
    bool rmc = false;
    gpssim::Style style;
};

// Replaces PATH by a symlink to the device, but never a file that is not a symlink.
bool makeLink(const std::string& path, const std::string& target)
{
    struct stat st
    {
    };
    // lstat looks at the link itself, so an old symlink whose device is gone is still recognised
    // and replaced.
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "gps-sim: %s exists and is not a symlink; left alone\n", path.c_str());
        return false;
    }
    // The new link is made under a temporary name and renamed over the old one, so PATH never goes
    // missing in between. The process id keeps concurrent runs apart, and the unlink clears a
    // leftover of the same name, on which symlink would fail.
    const std::string temp = path + ".gps-sim." + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "gps-sim: cannot make the link %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still points at this run's device.
void removeLink(const std::string& path, const std::string& target)
{
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length. If another run
    // has since pointed PATH at its own device, the comparison fails and that link stays.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == target)
        ::unlink(path.c_str());
}

// Today's UTC date as an RMC carries it: ddmmyy.
std::string utcDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", utc.tm_mday % 100, (utc.tm_mon + 1) % 100,
                  utc.tm_year % 100);
    return text;
}

long long centisecondsOfDay()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // UTC, in the range 0 to 8639999: 890000000 ns gives the last two digits 89.
    return static_cast<long long>(now.tv_sec % 86400) * 100 + now.tv_nsec / 10000000;
}

// Used for pacing, because setting the wall clock does not move it. Its starting point is
// arbitrary, so just differences between two readings mean anything.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Never blocks: what does not fit in the queue is dropped. False when the master failed.
bool send(int master, const std::string& text, bool& warned)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(master, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EIO)
            return false;
        // `warned` belongs to the caller and survives between calls, so a long stall is reported
        // once. A text written in full clears it, and the next stall is reported again.
        if (!warned) {
            std::fprintf(stderr, "gps-sim: nobody reads the device; dropping output\n");
            warned = true;
        }
        return true;
    }
    warned = false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool haveAt = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("gps-sim %s\n", ulvane::Version());
            return 0;
        }
        if (arg == "--bad-checksum") {
            options.style.badChecksum = true;
            continue;
        }
        if (arg == "--rmc") {
            options.rmc = true;
            continue;
        }
        if (arg != "--at" && arg != "--route" && arg != "--link" && arg != "--rate" &&
            arg != "--talker" && arg != "--status" && arg != "--speed")
            return usageError("unknown option " + arg);
        if (i + 1 >= argc)
            return usageError(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--at") {
            if (!gpssim::ReadPoint(value, options.at))
                return usageError("--at takes LAT,LON in decimal degrees, not " + value);
            haveAt = true;
        } else if (arg == "--route") {
            options.route = value;
        } else if (arg == "--link") {
            options.link = value;
        } else if (arg == "--talker") {
            if (!gpssim::IsTalker(value))
                return usageError("--talker takes two capital letters (GP, GN, ...), not " + value);
            options.style.talker = value;
        } else if (arg == "--status") {
            if (value != "A" && value != "V")
                return usageError("--status takes A or V, not " + value);
            options.style.valid = value == "A";
        } else if (arg == "--speed") {
            const auto kmh = ulvane::ReadDouble(value);
            if (!kmh || !gpssim::IsDrivingSpeed(*kmh))
                return usageError("--speed takes km/h above 0 and at most 1500, not " + value);
            options.speedKmh = *kmh;
        } else {
            const auto rate = ulvane::ReadDouble(value);
            if (!rate || *rate < 0.001 || *rate > 3600)
                return usageError("--rate takes seconds from 0.001 to 3600, not " + value);
            options.rate = *rate;
        }
    }
    if (haveAt && !options.route.empty())
        return usageError("--at and --route exclude each other");

    if (options.speedKmh && options.route.empty())
        return usageError("--speed drives along a --route");

    gpssim::Route route;
    if (!options.route.empty()) {
        std::string problem = gpssim::ReadRoute(options.route, route);
        if (problem.empty() && options.speedKmh && !route.groups.empty())
            problem = "--speed: a recorded log is replayed as it stands";
        if (problem.empty())
            problem = gpssim::Drive::Check(route, options.speedKmh);
        if (!problem.empty())
            return usageError(problem);
    }
    gpssim::Drive drive = route.points.empty()
                              ? gpssim::Drive(options.at)
                              : gpssim::Drive(route, options.speedKmh, options.rate);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char slaveName[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        std::fprintf(stderr, "gps-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // Holding the slave open keeps the master writable (no EIO) while nobody reads it.
    const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        std::fprintf(stderr, "gps-sim: cannot open %s: %s\n", slaveName, std::strerror(errno));
        return 1;
    }
    cfmakeraw(&raw);
    cfsetispeed(&raw, B4800);
    cfsetospeed(&raw, B4800);
    if (tcsetattr(slave, TCSANOW, &raw) != 0) {
        std::fprintf(stderr, "gps-sim: cannot set %s raw: %s\n", slaveName, std::strerror(errno));
        return 1;
    }

    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        std::fprintf(stderr, "gps-sim: cannot catch SIGINT and SIGTERM: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGHUP, SIG_IGN) == SIG_ERR) {
        std::fprintf(stderr, "gps-sim: cannot ignore SIGPIPE and SIGHUP: %s\n",
                     std::strerror(errno));
        return 1;
    }

    if (!options.link.empty() && !makeLink(options.link, slaveName))
        return 1;
    std::printf("%s\n", slaveName);
    std::fflush(stdout);

    size_t step = 0;
    bool warned = false;
    int status = 0;
    double next = monotonicSeconds();
    char drain[4096];
    while (!g_stop) {
        std::string text;
        if (!route.groups.empty()) {
            text = route.groups[step % route.groups.size()];
        } else {
            const gpssim::Fix fix = drive.next();
            const long long time = centisecondsOfDay();
            if (options.rmc)
                text = gpssim::RmcSentence(fix, time, utcDate(), options.style) +
                       gpssim::VtgSentence(fix, options.style);
            text += gpssim::GllSentence(fix.point, time, options.style);
        }
        ++step;
        if (!send(master, text, warned)) {
            std::fprintf(stderr, "gps-sim: writing to the device failed: %s\n",
                         std::strerror(errno));
            status = 1;
            break;
        }
        next += options.rate;
        // Wait for the next period; whatever the reader sends back is read and thrown away.
        for (;;) {
            const double left = next - monotonicSeconds();
            if (g_stop || left <= 0)
                break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::ceil(left * 1000))) > 0 && (p.revents & POLLIN))
                while (::read(master, drain, sizeof drain) > 0) {
                }
        }
        if (monotonicSeconds() - next > options.rate * 10)
            next = monotonicSeconds(); // after a stall, keep the period instead of bursting
    }

    if (!options.link.empty())
        removeLink(options.link, slaveName);
    tcflush(slave, TCIOFLUSH); // nothing left for a close to wait on
    ::close(slave);
    ::close(master);
    return status;
}
