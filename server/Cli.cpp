/*
 * Turns the command line into one run of the program: an import, a status report, or the service
 * running until a signal ends it. Main guards Run against memory running out; Run parses the
 * arguments, answers help and version itself, opens the database and hands it to RunImport,
 * PrintStatus or Serve. Serve fills an empty database for --demo, blocks the stop signals, starts
 * the service and waits, then lets DrainAndStop wind it down. The order matters there: the signals
 * must be blocked before the service starts its threads. Failures travel as Result values up to
 * the function that prints them and picks the exit status.
 */
#include "server/Cli.h"

#include "common/Version.h"
#include "server/GpxImport.h"
#include "server/GuestRate.h"
#include "server/OsmImport.h"
#include "server/OsmKinds.h"
#include "server/Service.h"
#include "server/SiteImport.h"
#include "server/Storage.h"
#include "server/Wire.h"
#include "server/WireIds.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#ifndef KELVO_SOURCE_DEMO_DIR
// Without a definition from the build the path is empty, and DemoDataDir then looks only beside
// the installed program.
#define KELVO_SOURCE_DEMO_DIR ""
#endif

namespace kelvo {
namespace {

// Caps the lines RunImport lists for a bad file; what lies beyond the cap is given as a count, so
// a file with thousands of bad rows still ends in a readable verdict.
constexpr std::size_t MaxProblemsShown = 100;

// Splits an address into host and port, writing the outputs only when the whole text is good, so a
// refused value leaves the caller's defaults as they were. Port 0 is accepted; the range check is
// what makes the cast to 16 bits lossless.
bool ParseListen(const std::string& text, std::string& hostOut, std::uint16_t& portOut)
{
    std::string host;
    std::string port;
    // An IPv6 host stands in brackets because it holds colons itself. In "[::1]:8765" the bracket
    // closes at 4, a colon must follow at 5, the host is the 3 characters from 1 ("::1") and the
    // port starts at 6. The size test comes before text[close + 1] is read, so "[::1]" alone is
    // refused without reading past the end.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const auto number = StrictInt64(port);
    // The host test covers both forms: ":8765" and "[]:8765" each leave an empty host and are
    // refused, so listening on every address has to be asked for by an explicit one.
    if (host.empty() || !number || *number < 0 || *number > 65535)
        return false;
    hostOut = host;
    portOut = static_cast<std::uint16_t>(*number);
    return true;
}

// A one-line bar on stderr, redrawn in place; only when stderr is a terminal.
class ProgressBar final
{
public:
    // Decided once: with stderr sent to a file or a pipe, Show draws nothing, m_drawn stays false
    // and Finish writes nothing either, so logs get no carriage returns.
    ProgressBar() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    // Ends a bar still on the screen on every way out, an exception's included, so that the next
    // message starts on a line of its own.
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws only when the whole percent or the label changes, so it may be called for every row:
    // a million rows cost about a hundred writes. `done` must not exceed `total`, since from 103%
    // on the filled part would be wider than the bar and the count of dots negative.
    void Show(const char* label, std::size_t done, std::size_t total)
    {
        // A total of 0 would be a division by zero below; such a phase shows no bar.
        if (!m_enabled || total == 0)
            return;
        const int percent = static_cast<int>(done * 100 / total);
        // The labels are compared as pointers, not as text. That suits string literals, which also
        // outlive the bar; a label built in a temporary string would leave m_label dangling.
        if (percent == m_percent && label == m_label)
            return;
        m_percent = percent;
        m_label = label;
        constexpr int width = 40;
        // Rounded down: 1 of 3 gives 33%, and 33 * 40 / 100 fills 13 cells and leaves 27 dots. The
        // label is padded to 8 and the percent to 3 places, so each drawing is as long as the last
        // and covers it fully after the carriage return.
        const int filled = percent * width / 100;
        std::fprintf(stderr, "\r%-8s [%s%s] %3d%%", label, std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent);
        std::fflush(stderr);
        m_drawn = true;
    }

    // May be called any number of times: the newline comes only after a drawing, and clearing
    // m_drawn keeps the destructor from adding a second one. A later Show starts a new bar on the
    // next line.
    void Finish()
    {
        if (m_drawn)
            std::fputc('\n', stderr);
        m_drawn = false;
    }

private:
    bool m_enabled;
    bool m_drawn = false;
    // No percent is negative, so the first call to Show always draws, even at 0%.
    int m_percent = -1;
    const char* m_label = nullptr;
};

// The folder of the running program, from the link Linux keeps in /proc; it does not depend on the
// working directory or on how the program was called. Empty when the link cannot be read, which
// DemoDataDir takes as not installed.
std::string ExecutableDir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The built-in kind table unless --kinds names a file. An unreadable file is a failure, never a
// silent return to the built-in table, which would import other sites than the ones asked for.
Result<KindTable> KindsOf(const Options& options)
{
    if (options.kindsPath.empty())
        return KindTable::Default();
    std::ifstream in(options.kindsPath, std::ios::binary);
    if (!in)
        return Fail("cannot open " + options.kindsPath);
    std::ostringstream text;
    // An empty file puts `text` into a failed state, as nothing was inserted; its content is still
    // the empty string, and whether that makes a table is left to Parse.
    text << in.rdbuf();
    return KindTable::Parse(text.str(), options.kindsPath);
}

// The sites of an OSM extract or a GPX file, read whole before anything is written.
Result<ImportReport>
ImportOther(Storage& db, const Options& options,
            const std::function<void(ImportPhase, std::size_t, std::size_t)>& progress,
            SiteListOrigin& origin)
{
    // RunImport comes here only without --import, and ParseOptions lets through one kind of import
    // at a time, so what is not OSM is GPX.
    const bool osm = !options.importOsmPath.empty();
    origin.file = osm ? options.importOsmPath : options.importGpxPath;
    std::vector<Site> sites;
    if (osm) {
        // The kind table is read before the extract, so a mistake in it shows at once and not
        // after a long read.
        const auto kinds = KindsOf(options);
        if (!kinds)
            return kinds.Failed();
        auto read = ReadOsmSites(origin.file, *kinds);
        if (!read)
            return read.Failed();
        sites = std::move(read->sites);
        // Only an OSM extract supplies a data time; for GPX the field stays empty and PrintStatus
        // leaves its line out.
        origin.dataTime = read->dataTime;
    } else {
        auto read = ReadGpxSites(origin.file);
        if (!read)
            return read.Failed();
        sites = std::move(*read);
    }
    return ImportSourcedSites(db, std::move(sites), origin.file, progress, options.allowEmpty);
}

// --status: where the list came from, when, and what it holds.
int PrintStatus(Storage& db)
{
    // All four queries run before anything is printed, so a failing one gives an error line and
    // status 1, never half a report on stdout. An empty error text is what marks a query as having
    // succeeded, and the first failure in this order is the one told.
    const auto count = db.SiteCount();
    const auto last = db.LastImport();
    const auto origin = db.Origin();
    const auto kinds = db.CountByKind();
    for (const std::string* failed :
         {&count.Error(), &last.Error(), &origin.Error(), &kinds.Error()})
        if (!failed->empty()) {
            std::cerr << "kelvo-service: " << db.Path() << ": " << *failed << '\n';
            return 1;
        }
    std::cout << "database: " << db.Path() << '\n' << "sites: " << *count << '\n';
    // A database that has never had an import recorded simply lacks this line and, likewise, the
    // source below; neither counts as an error.
    if (*last) {
        char when[32];
        const std::time_t at = static_cast<std::time_t>((*last)->at);
        std::tm utc{};
        // Broken down as UTC, which the literal Z in the format promises; localtime_r here would
        // make the output wrong by the machine's time zone. The text takes 20 characters and its
        // terminator, well within the buffer.
        gmtime_r(&at, &utc);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
        std::cout << "imported: " << when << '\n';
    }
    if (*origin) {
        std::cout << "source: " << (*origin)->file << '\n';
        if (!(*origin)->dataTime.empty())
            std::cout << "data of: " << (*origin)->dataTime << '\n';
        // Decided by the recorded file's name alone, so the credit OpenStreetMap's licence asks
        // for appears whenever the list came from a file named like an extract.
        if (IsOsmFileName((*origin)->file))
            std::cout << "Map data \u00a9 OpenStreetMap contributors, ODbL\n";
    }
    // A site without a kind is counted under "(none)", so that the line does not end in a blank.
    for (const KindCount& k : *kinds)
        std::cout << "kind: " << k.sites << ' ' << (k.kind.empty() ? "(none)" : k.kind) << '\n';
    return 0;
}

// Runs one import and reports it. It can end badly in two ways: a failed Result, or a report that
// lists problems; both mean that nothing was imported and give status 1. Everything told after
// that is a warning beside an import that stands.
int RunImport(Storage& db, const Options& options)
{
    ProgressBar bar;
    const auto showProgress = [&](ImportPhase phase, std::size_t done, std::size_t total) {
        // The wait for another import can come while a bar is on the screen, so the bar's line is
        // ended before the message. Without the return, the waiting phase would be drawn as
        // "writing".
        if (phase == ImportPhase::Waiting) {
            bar.Finish();
            std::cerr << "kelvo-service: another import into " << db.Path()
                      << " is under way: waiting for it to end" << std::endl;
            return;
        }
        bar.Show(phase == ImportPhase::Reading ? "reading" : "writing", done, total);
    };
    // Filled for a CSV import, which has no data time; ImportOther puts in its own file, and the
    // time if there is one, through the reference.
    SiteListOrigin origin{options.importPath, {}};
    const auto imported =
        options.importPath.empty()
            ? ImportOther(db, options, showProgress, origin)
            : ImportSitesFile(db, options.importPath, showProgress, options.allowEmpty);
    // Before any message below, or the first of them would be appended to the bar's line.
    bar.Finish();
    if (!imported) {
        // Several problems (a kind table's bad lines) are listed a line each, then the verdict.
        if (imported.Error().find('\n') != std::string::npos)
            std::cerr << imported.Error() << "\nkelvo-service: nothing imported\n";
        else
            std::cerr << "kelvo-service: nothing imported: " << imported.Error() << '\n';
        return 1;
    }
    const ImportReport& result = *imported;
    if (!result.problems.empty()) {
        std::size_t shown = 0;
        for (const ImportProblem& p : result.problems) {
            // The comparison uses the count before the increment, so exactly MaxProblemsShown
            // problems are printed and the next one ends the loop.
            if (shown++ == MaxProblemsShown)
                break;
            if (p.line == 0)
                std::cerr << options.importPath << ": " << p.reason << '\n';
            else
                std::cerr << options.importPath << ":" << p.line << ": " << p.reason << '\n';
        }
        // The report counts bad rows apart from the problems it lists, and the larger number is
        // told. With 250 bad rows and 100 problems listed, the output is 100 lines, "and 150 more
        // bad rows", and a verdict that names 250.
        const std::size_t bad = std::max(result.badRows, result.problems.size());
        if (bad > MaxProblemsShown)
            std::cerr << "... and " << bad - MaxProblemsShown << " more bad rows\n";
        std::cerr << "kelvo-service: nothing imported: " << bad << " bad row"
                  << (bad == 1 ? "" : "s") << " in " << options.importPath << '\n';
        return 1;
    }
    // Both notes on wire ids are warnings only: the sites are already in, and the status stays 0.
    if (result.sitesSharingWireIds > 0)
        std::cerr << "kelvo-service: " << result.sitesSharingWireIds
                  << " sites share their wire id with another site (the list holds more sites "
                     "than the 32767 ids): a client that warned for one does not warn for "
                     "another with its id within the hour\n";
    if (result.sharedWireIds > 0)
        std::cerr << "kelvo-service: " << result.sharedWireIds
                  << " sites share their wire id with a site within " << WireIdUniqueFeet / 5280.0
                  << " miles (more than 32767 crowd there)\n";
    // The list is in; a note that cannot be written says so, and the import stands.
    if (const auto noted = db.RecordOrigin(origin); !noted)
        std::cerr << "kelvo-service: cannot note where the list came from: " << noted.Error()
                  << '\n';
    // Goes to stdout while bars, warnings and problems go to stderr, so a script can read the
    // result apart from the rest.
    std::cout << "imported " << result.rows << " sites into " << db.Path() << std::endl;
    return 0;
}

// --demo: the demo sites go into a database that holds none.
Result<void> LoadDemoWhenEmpty(Storage& db, const std::string& demoDir)
{
    // The count comes first, so a database that already holds sites is left alone and missing demo
    // data matters only when it is needed. Starting again with --demo therefore does not replace
    // sites imported since.
    const auto count = db.SiteCount();
    if (!count)
        return Fail("--demo: cannot count the sites: " + count.Error());
    if (*count != 0)
        return {};
    if (demoDir.empty())
        return Fail("--demo: the demo data (demo-sites.csv) is not installed");
    const std::string csv = demoDir + "/demo-sites.csv";
    const auto imported = ImportSitesFile(db, csv);
    // Listed problems are as much a failure here as a failed call. The test in the message keeps
    // the two apart, because the report exists only when the call succeeded.
    if (!imported || !imported->problems.empty())
        return Fail("--demo: cannot load " + csv + ": " +
                    (!imported ? imported.Error() : imported->problems.front().reason));
    return {};
}

// Translates the command line's units and defaults into the service's. Hours become whole seconds
// (6 gives 21600, 0.5 gives 1800) and seconds become milliseconds (1.5 gives 1500); fractions
// below that are cut off.
ServiceSettings SettingsOf(const Options& options, const std::string& demoDir)
{
    ServiceSettings settings;
    settings.server.host = options.host;
    settings.server.port = options.port;
    settings.server.threads = options.threads;
    settings.server.accessLog = options.accessLog;
    // In order: the folder asked for, the demo data's pictures, then "pictures" under the working
    // directory when no demo data is found.
    settings.picturesDir = !options.picturesDir.empty() ? options.picturesDir
                           : demoDir.empty()            ? std::string("pictures")
                                                        : demoDir + "/pictures";
    settings.publicOrigin = options.publicOrigin;
    settings.accounts.idleSeconds = static_cast<std::int64_t>(options.guestIdleHours * 3600.0);
    // The metrics listener exists only when --metrics-listen set a port. The optional is tested
    // and not its value, so port 0 still turns the listener on.
    if (options.metricsPort) {
        ServerConfig& metrics = settings.metricsListener.emplace();
        metrics.host = options.metricsHost;
        metrics.port = *options.metricsPort;
        metrics.threads = 1;
    }
    // The rate per client goes into the service's own settings, while the held and total limits go
    // with the account policy and are applied when an account is issued. For the latter two, 0
    // means no limit: the account code tests them for being above 0.
    settings.guestRatePerMinute = options.guestRatePerMinute;
    settings.accounts.limits.heldPerHolder = options.guestHeld;
    settings.accounts.limits.totalPerMinute = options.guestRateTotal;
    // Ten minutes' worth at once: a rush after an outage is served, a flood is not.
    settings.accounts.limits.totalBurst = 10 * options.guestRateTotal;
    settings.trustedProxies = options.trustedProxies;
    settings.server.stopGrace =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.stopGraceSeconds * 1000.0));
    settings.server.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    return settings;
}

// SIGINT, SIGTERM and SIGHUP are taken by sigwait; the server's threads inherit the mask. A
// client gone mid-answer must end its connection, not the service: SIGPIPE is ignored.
Result<void> TakeSignals(sigset_t& signals)
{
    // The set is built here and used again by sigwait and sigtimedwait, so the signals blocked and
    // the signals waited for cannot drift apart.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closed terminal or a "reload" asks for nothing this service can do in place: it stops
    // as on SIGTERM, without cutting an answer.
    sigaddset(&signals, SIGHUP);
    // pthread_sigmask returns its error and does not set errno, unlike std::signal below; hence
    // the two sources for strerror.
    if (const int failed = pthread_sigmask(SIG_BLOCK, &signals, nullptr); failed != 0)
        return Fail(std::string("cannot block SIGINT, SIGTERM and SIGHUP: ") +
                    std::strerror(failed));
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return Fail(std::string("cannot ignore SIGPIPE: ") + std::strerror(errno));
    return {};
}

// The soft limit on descriptors up to the hard one: every connection holds one, and the
// usual soft 1024 is far below what a busy service holds. Told when it cannot be raised.
void RaiseDescriptorLimit(Logger& log)
{
    // Failure here is only a warning, since the service can run with fewer connections. Raising
    // the soft limit up to the hard one needs no privilege; the hard limit itself is not touched.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log.Warning(std::string("kelvo-service: cannot read the file-descriptor limit: ") +
                    std::strerror(errno));
        return;
    }
    // Already at the hard limit, so there is nothing to gain and nothing to tell.
    if (limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log.Warning("kelvo-service: cannot raise the file-descriptor limit from " +
                    std::to_string(before) + " to " + std::to_string(limit.rlim_max) + ": " +
                    std::strerror(errno));
}

// Reads the limit afresh for the start line, so the log shows what is in force even when
// RaiseDescriptorLimit could not change it.
std::string DescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "?";
    return limit.rlim_cur == RLIM_INFINITY ? std::string("none") : std::to_string(limit.rlim_cur);
}

// The default also serves for 0, which Serve passes on when sigwait itself failed and no signal is
// known.
const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// %g drops trailing zeros, so the log says "5 s" or "0.5 s" just as the option was given.
std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// A signal among `signals` within `atMost`; 0 when none came.
int SignalWithin(const sigset_t& signals, std::chrono::milliseconds atMost)
{
    // timespec wants the part below a second in tv_nsec, under 1'000'000'000, or the wait is
    // refused as invalid: 1500 ms becomes 1 s and 500'000'000 ns. A wait of 0 only looks for a
    // signal already pending. The signals must be blocked in the calling thread, which TakeSignals
    // has seen to.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(atMost).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    for (;;) {
        const int got = sigtimedwait(&signals, nullptr, &wait);
        if (got > 0)
            return got;
        // EINTR means that a handler for some other signal ran, not that the time is up, so the
        // wait is taken up again. Running out of time is EAGAIN and gives 0.
        if (errno != EINTR)
            return 0;
    }
}

// After the first signal: the drain (/ready answers 503, all else as before) for
// --drain-seconds, then the stop (no new connection; what was received is answered) for up to
// --stop-grace. Another signal meanwhile ends it at once.
void DrainAndStop(Service& service, const Options& options, const sigset_t& signals, int first)
{
    Logger& log = service.Log();
    // The short way out, shared by the drain and the stop. It still ends in Wait, as the orderly
    // way does, and the callers return its void result so that nothing of the orderly stop runs
    // after it.
    const auto again = [&](int signal) {
        log.Warning(std::string("kelvo-service: ") + SignalName(signal) +
                    " again: stopping at once, answers in flight are cut");
        service.StopNow();
        service.Wait();
    };
    // Called even when --drain-seconds is 0; only the waiting is skipped then.
    service.Drain();
    const auto drain =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.drainSeconds * 1000.0));
    if (drain.count() > 0) {
        log.Line(std::string("kelvo-service: ") + SignalName(first) + ": draining for " +
                 Seconds(options.drainSeconds) +
                 " (/ready answers 503, everything else is served), then stopping");
        // The drain is this wait itself: it lasts the full time unless one of the blocked signals
        // arrives, and needs no timer or thread of its own.
        if (const int second = SignalWithin(signals, drain); second != 0)
            return again(second);
    } else {
        log.Line(std::string("kelvo-service: ") + SignalName(first) + ": stopping");
    }
    log.Line("kelvo-service: no new connections; answering what was received, for up to " +
             Seconds(options.stopGraceSeconds));
    service.Stop();
    // The wait is cut into steps of 100 ms so that another signal is noticed between them; one
    // long wait would leave it pending until the grace time was over. The zero timeout keeps the
    // look for a signal from adding any delay.
    while (!service.WaitFor(std::chrono::milliseconds(100)))
        if (const int second = SignalWithin(signals, std::chrono::milliseconds(0)); second != 0)
            return again(second);
    service.Wait();
    log.Line("kelvo-service: stopped");
}

// Runs the service from start to stop and returns the exit status: 0 after a signal, 1 when the
// start or the wait for a signal fails. The service goes when this function returns, before the
// database, which belongs to Run.
int Serve(Storage& db, const Options& options)
{
    const std::string demoDir = DemoDataDir();
    Logger startLog; // until the service's own
    RaiseDescriptorLimit(startLog);
    sigset_t signals;
    // The demo sites go in before the service starts, so they are there when it first reads the
    // list. The signals are blocked only afterwards, so Ctrl-C during the load still ends the
    // program in the usual way.
    auto ready = options.demo ? LoadDemoWhenEmpty(db, demoDir) : Result<void>();
    if (ready)
        ready = TakeSignals(signals);
    if (!ready) {
        startLog.Error("kelvo-service: " + ready.Error());
        return 1;
    }
    // From here on the signals are blocked, so every thread the service starts inherits the mask.
    // A thread started earlier could take a SIGTERM with its default action and end the process
    // without a drain.
    auto service = Service::Start(db, SettingsOf(options, demoDir));
    if (!service) {
        startLog.Error("kelvo-service: " + service.Error());
        return 1;
    }
    if (const std::string metrics = (*service)->MetricsUrl(); !metrics.empty())
        std::cout << "kelvo-service metrics on " << metrics << '\n';
    // The flush matters: stdout to a pipe is buffered, and whoever started the service may be
    // waiting for this line, which also tells the port chosen for port 0. It carries the metrics
    // line out with it.
    std::cout << "kelvo-service listening on " << (*service)->Origin() << std::endl;
    (*service)->Log().Line("kelvo-service " + std::string(ulvane::Version()) + " started on " +
                           (*service)->Origin() + ", database " + db.Path() +
                           ", file-descriptor limit " + DescriptorLimit());
    // Under systemd (Type=notify) the service counts as started from here; elsewhere this does
    // nothing.
    sd_notify(0, "READY=1");
    int received = 0;
    const int waited = sigwait(&signals, &received);
    // Without a working wait the service could no longer be told to stop, so it is stopped in the
    // orderly way and the status reports the failure.
    if (waited != 0)
        (*service)->Log().Error(std::string("kelvo-service: cannot wait for a signal: ") +
                                std::strerror(waited) + "; stopping");
    // The 0 given to sd_notify at the start left the notify socket's name in the environment,
    // which is what lets this second message through.
    sd_notify(0, "STOPPING=1");
    DrainAndStop(**service, options, signals, waited == 0 ? received : 0);
    return waited == 0 ? 0 : 1;
}

} // namespace

// Reads the arguments in one pass, then checks how they go together, so the order of options does
// not matter. The first mistake ends it with a message. An option given twice takes its last
// value, except --trusted-proxy, which adds up.
Result<Options> ParseOptions(const std::vector<std::string>& args)
{
    Options options;
    std::string error;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument and moves `i` past it, so the loop does not read the value as an
        // option. It is taken as it stands: after "--db", even "--demo" is a value. Null, with
        // `error` set, when the arguments have run out.
        const auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return nullptr;
            }
            return &args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--demo") {
            options.demo = true;
        } else if (arg == "--access-log") {
            options.accessLog = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--status") {
            options.status = true;
        } else if (arg == "--allow-empty") {
            options.allowEmpty = true;
        } else if (arg == "--listen" || arg == "--metrics-listen") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const bool metrics = arg == "--metrics-listen";
            // The host goes straight into the options, but the port passes through a local because
            // metricsPort is an optional that must stay empty until the value has proved good.
            std::uint16_t port = 0;
            if (!ParseListen(*v, metrics ? options.metricsHost : options.host,
                             metrics ? port : options.port))
                return Fail(arg +
                            " wants ADDR:PORT (such as 127.0.0.1:8765 or [::1]:8765), not \"" + *v +
                            "\"");
            if (metrics)
                options.metricsPort = port;
        } else if (arg == "--db" || arg == "--public-origin" || arg == "--pictures" ||
                   arg == "--import" || arg == "--import-osm" || arg == "--kinds" ||
                   arg == "--import-gpx") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            // An empty string is how the rest of the program knows that a path was not given, so
            // an empty value would be silently ignored; a script's unset variable is caught here
            // instead.
            if (v->empty())
                return Fail(arg + " needs a non-empty value");
            (arg == "--db"              ? options.dbPath
             : arg == "--public-origin" ? options.publicOrigin
             : arg == "--pictures"      ? options.picturesDir
             : arg == "--import-osm"    ? options.importOsmPath
             : arg == "--kinds"         ? options.kindsPath
             : arg == "--import-gpx"    ? options.importGpxPath
                                        : options.importPath) = *v;
        } else if (arg == "--threads") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto n = StrictInt64(*v);
            if (!n || *n < 1 || *n > 256)
                return Fail("--threads wants a number in 1..256, not \"" + *v + "\"");
            options.threads = static_cast<int>(*n);
        } else if (arg == "--guest-idle-hours") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto h = StrictDouble(*v);
            // The upper bound, a year of hours, also keeps the later conversion to whole seconds
            // far from overflow.
            if (!h || *h <= 0 || *h > 24 * 365)
                return Fail("--guest-idle-hours wants a number of hours above 0, not \"" + *v +
                            "\"");
            options.guestIdleHours = *h;
        } else if (arg == "--guest-rate") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto rate = StrictDouble(*v);
            if (!rate || *rate < 0 || *rate > 1e6) {
                error = "--guest-rate wants new accounts a minute, 0 or more, not \"" + *v + "\"";
                return Fail(error);
            }
            options.guestRatePerMinute = *rate;
        } else if (arg == "--guest-rate-total") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto rate = StrictDouble(*v);
            if (!rate || *rate < 0 || *rate > 1e6)
                return Fail("--guest-rate-total wants new accounts a minute, 0 or more, not \"" +
                            *v + "\"");
            options.guestRateTotal = *rate;
        } else if (arg == "--guest-held") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto n = StrictInt64(*v);
            // The bound is the number of user ids there are, so a higher limit could never be
            // reached. 0 passes and turns the limit off.
            if (!n || *n < 0 || *n > 32767)
                return Fail("--guest-held wants a number of accounts in 0..32767, not \"" + *v +
                            "\"");
            options.guestHeld = static_cast<int>(*n);
        } else if (arg == "--trusted-proxy") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto address = CanonicalAddress(*v);
            if (!address) {
                error = "--trusted-proxy wants an IP address, not \"" + *v + "\"";
                return Fail(error);
            }
            // Kept in the form CanonicalAddress returns, not as typed. A host name is refused,
            // since no lookup is done here.
            options.trustedProxies.push_back(*address);
        } else if (arg == "--drain-seconds") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto seconds = StrictDouble(*v);
            if (!seconds || *seconds < 0 || *seconds > 3600)
                return Fail("--drain-seconds wants a number of seconds in 0..3600, not \"" + *v +
                            "\"");
            options.drainSeconds = *seconds;
        } else if (arg == "--max-connections-per-address") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto n = StrictInt64(*v);
            if (!n || *n < 0 || *n > 1'000'000)
                return Fail("--max-connections-per-address wants a number in 0..1000000 (0: no "
                            "cap), not \"" +
                            *v + "\"");
            options.maxConnectionsPerAddress = static_cast<int>(*n);
        } else if (arg == "--stop-grace") {
            const auto* v = value();
            if (!v)
                return Fail(error);
            const auto seconds = StrictDouble(*v);
            if (!seconds || *seconds < 0 || *seconds > 3600)
                return Fail("--stop-grace wants a number of seconds in 0..3600, not \"" + *v +
                            "\"");
            options.stopGraceSeconds = *seconds;
        } else {
            return Fail("unknown option \"" + arg + "\"");
        }
    }
    // Help and version touch no database and so do without one; every other run needs it, --status
    // included. The checks that follow apply to all runs.
    if (!options.help && !options.version && options.dbPath.empty())
        return Fail("--db PATH or --db postgresql://... is required");
    // Each path given counts as 1, so a sum above 1 means two or more imports at once. ImportOther
    // relies on this when it takes whatever is not OSM for GPX.
    if (int(!options.importPath.empty()) + int(!options.importOsmPath.empty()) +
            int(!options.importGpxPath.empty()) >
        1)
        return Fail("--import, --import-osm and --import-gpx go one at a time");
    if (options.status && (!options.importPath.empty() || !options.importOsmPath.empty() ||
                           !options.importGpxPath.empty()))
        return Fail("--status goes without an import");
    // Only the OSM import reads a kind table; with another one the file would be ignored without a
    // word.
    if (!options.kindsPath.empty() && options.importOsmPath.empty())
        return Fail("--kinds goes with --import-osm");
    // Refused by name before any file or database is opened. PrintStatus uses the same test on the
    // recorded name to decide on the map credit.
    if (!options.importOsmPath.empty() && !IsOsmFileName(options.importOsmPath))
        return Fail("--import-osm wants a .osm.pbf, .osm, .osm.gz or .osm.bz2 file, not \"" +
                    options.importOsmPath + "\"");
    if (!options.publicOrigin.empty() && !IsWebUrl(options.publicOrigin))
        return Fail("--public-origin wants an http:// or https:// URL");
    return options;
}

// The defaults and limits quoted in the text are set elsewhere: in the option defaults, the ranges
// of ParseOptions, the burst of ten minutes' worth in SettingsOf and the account policy's times. A
// change to one of those has to be repeated here by hand.
std::string HelpText()
{
    // A raw string, so line breaks and quotes stand as they are printed. It ends at the first
    // closing parenthesis directly followed by a double quote, so the text must not contain that
    // pair.
    return R"(Usage:
  kelvo-service --db PATH|URL [--listen ADDR:PORT] [--demo] [--public-origin URL]
                [--threads N] [--pictures DIR] [--guest-idle-hours H] [--access-log]
                [--metrics-listen ADDR:PORT] [--drain-seconds SECONDS] [--stop-grace SECONDS]
                [--max-connections-per-address N] [--guest-rate PER_MINUTE]
                [--guest-rate-total PER_MINUTE] [--guest-held N] [--trusted-proxy ADDR]...
  kelvo-service --db PATH|URL --import FILE.csv [--allow-empty]
  kelvo-service --db PATH|URL --import-osm FILE.osm.pbf [--kinds FILE] [--allow-empty]
  kelvo-service --db PATH|URL --import-gpx FILE.gpx [--allow-empty]
  kelvo-service --db PATH|URL --status
  kelvo-service --version

The reference location service for Ulvane. It serves, over HTTP GET:
  /KelvoLocationService/location.asmx/GetGuestAccount
  /KelvoLocationService/location.asmx/logon?username=NAME&password=PW
  /KelvoLocationService/location.asmx/GetLocationsByGroup?groupid=G&userid=N&password=PW
  /KelvoLocationService/location.asmx/FindNear?latitude=LAT&longitude=LON&feet=F&groupid=G&userid=N&password=PW
  /menu/Ulvane.aspx     the about page
  /pictures/NAME        the sites' pictures
  /health               "ok", without touching the database: the process answers
  /ready                200 "ready" while it should be given traffic: the site list loaded,
                        the database answering within the last 5 s (when it keeps the
                        guests: PostgreSQL), and no stop under way; 503 and why otherwise
and prints "kelvo-service listening on http://ADDR:PORT" once it accepts connections (and
tells systemd it is ready, as a Type=notify service). SIGTERM, SIGINT or SIGHUP stops it
without cutting an answer: /ready answers 503 at once while everything else is served as
before for --drain-seconds (so that a load balancer moves the traffic away); then it takes
no new connection, answers every request already received (with "Connection: close") for
up to --stop-grace seconds, and exits 0. Another of these signals meanwhile stops it at once.

Options:
  --db PATH              SQLite database file, created when missing (required), or
  --db postgresql://USER@HOST:PORT/DBNAME
                         a PostgreSQL database (no extension needed), shared by any number of
                         instances (accounts included); the tables are made when missing.
                         Keep the password in ~/.pgpass or PGPASSWORD, not in the URL
  --listen ADDR:PORT     address to listen on (default 127.0.0.1:8765; port 0 picks a free one)
  --demo                 load the demo sites when the database holds no site
  --public-origin URL    scheme://host[:port] put before "/pictures/NAME" in answers
                         (default http://ADDR:PORT of --listen)
  --threads N            server threads, 1 to 256 (default: one per CPU)
  --pictures DIR         folder of the pictures (default: the installed demo pictures)
  --guest-idle-hours H   a guest account that has logged on never expires by time; only
                         when every user id is held is the one unused the longest given
                         out again, and only once unused for H hours (default 6: ids
                         taken in bulk and left idle come back the same day, and a client
                         whose id went to another logs on again by itself). One issued
                         but never logged on expires after 10 minutes
  --access-log           one line per request on stderr: the client's address, the request
                         (passwords shown as ***), the HTTP status, the return code and the
                         time taken
  --metrics-listen ADDR:PORT
                         serve /metrics in the Prometheus text format on a listener of its
                         own (off by default; the public port never shows them); prints
                         "kelvo-service metrics on http://ADDR:PORT/metrics" at the start
  --drain-seconds SECONDS
                         after SIGTERM, SIGINT or SIGHUP, how long /ready answers 503 while
                         everything else is served, before the stop (default 5)
  --stop-grace SECONDS   after the drain, how long the answers in flight may take before
                         they are cut (default 30)
  --max-connections-per-address N
                         connections one client address may hold at once (default 256; 0:
                         no cap); further ones are closed as they come. A --trusted-proxy
                         is not capped
  --guest-rate N         new guest accounts a client address (an IPv6 client: its /64)
                         may take a minute, N at once at most (default 20; 0: no limit);
                         beyond it GetGuestAccount answers return code 4
  --guest-rate-total N   new guest accounts the whole service gives out a minute, 10 N at
                         once at most, counted over every instance on PostgreSQL (default
                         60; 0: no limit); beyond it GetGuestAccount answers return code 4
  --guest-held N         guest accounts a client address (IPv6: its /64) may hold at once:
                         issued within 10 minutes, or logged on and used within the idle
                         hours (default 64; 0: no limit); beyond it return code 4
  --trusted-proxy ADDR   a load balancer or proxy in front: for requests from ADDR the
                         client address is taken from X-Forwarded-For (repeatable)
  --import FILE.csv      replace the database's sites by the file's rows and exit: all or
                         nothing, nothing changes when a row is bad; bad rows are listed
                         with their line numbers; a progress bar when stderr is a
                         terminal. A file without a site is refused, the sites kept. A
                         service running on the database answers from the old list until
                         the new one is swapped in, and goes on saving its guests
  --import-osm FILE      replace the sites by those of an OpenStreetMap extract (.osm.pbf,
                         .osm, .osm.gz, .osm.bz2) and exit: the nodes and enforcement
                         relations the kind table names. A site found again by its OSM id
                         (n123, r42) keeps its id, the others go; all or nothing as --import
  --kinds FILE           with --import-osm: the kind table to use in place of the built-in
                         one; lines "tag=value [& tag=value]... | kind text | group"
  --import-gpx FILE      replace the sites by a GPX 1.1 file's waypoints (wpt name, desc,
                         type: title, description, kind; group 2) and exit
  --allow-empty          with an import: a file without a site removes every site
  --status               print where the list came from (the file, an OSM extract's data
                         time), when it was imported, and its sites per kind, and exit
  --version              print the version and exit
  -h, --help             this text

CSV: a header line naming the columns id, groupid, latitude, longitude, title, description,
imagename, devkeys (any order), then one site per line; RFC 4180 quoting, UTF-8. id is any
positive 64-bit integer; imagename a bare file name served from /pictures/ or an absolute
http(s) URL, or empty; at most 1 KiB of title, 64 KiB of description, 2 KiB of imagename
and 1 KiB of devkeys. Clients see id itself when it lies in 1..32767, otherwise a 16-bit id
that no other site within 2 miles holds (where more sites crowd within 2 miles than there
are ids, the import says how many share one).

Parameters are percent-decoded; "+" stands for a blank, as in HTML form queries, so a "+"
in a value must be sent as %2B. Numbers are read strictly: latitude -90..90, longitude
-180..180, feet 1..52800, groupid and userid integers.

Answers: <kelvo returncode="N">...</kelvo>, text/xml; charset=utf-8. Return codes:
  0  ok
  1  bad or missing parameter
  2  not logged on (user id and password missing, wrong or expired; logon refused)
  3  unknown method
  4  no guest account free (every user id 1..32767 in use), or too many new ones from
     this client address or for the whole service
  5  internal error
An unknown path is HTTP 404; a method other than GET 405; a request body 413; a target over
4 KiB 414; a header over 8 KiB 431.

Exit status: 0 done, 1 failure, 2 bad command line.
)";
}

// Finds the demo data by its site file, first where an installed program has it (bin/kelvo-service
// looks in share/ulvane next to bin), then in the source folder the build named. Empty when
// neither has it, which is an error only for --demo on a database without sites.
std::string DemoDataDir()
{
    std::error_code ec;
    const std::string exeDir = ExecutableDir();
    if (!exeDir.empty()) {
        const auto installed = std::filesystem::path(exeDir) / ".." / "share" / "ulvane";
        // The error_code form does not throw: a folder that cannot be looked into counts as one
        // without the data, and the search goes on.
        if (std::filesystem::exists(installed / "demo-sites.csv", ec))
            return std::filesystem::weakly_canonical(installed, ec).string();
    }
    const std::filesystem::path source = KELVO_SOURCE_DEMO_DIR;
    if (!source.empty() && std::filesystem::exists(source / "demo-sites.csv", ec))
        return source.string();
    return {};
}

namespace {

// Picks the one thing this run does and returns its exit status. Help wins over version, then come
// status, import and, when nothing else is asked for, the service.
int Run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto options = ParseOptions(args);
    // Status 2 is kept for a bad command line, so a caller can tell it from a run that failed,
    // which gives 1.
    if (!options) {
        std::cerr << "kelvo-service: " << options.Error() << "\nTry kelvo-service --help\n";
        return 2;
    }
    if (options->help) {
        std::cout << HelpText();
        return 0;
    }
    if (options->version) {
        std::cout << "kelvo-service " << ulvane::Version() << '\n';
        return 0;
    }
    // --status is never among these, as ParseOptions refuses it together with an import; a status
    // report therefore does not wait for its turn.
    const bool importing = !options->importPath.empty() || !options->importOsmPath.empty() ||
                           !options->importGpxPath.empty();
    // An import takes its turn before the database is opened: its set-up then never meets
    // another import's writing.
    std::unique_ptr<ImportTurn> turn;
    if (importing) {
        auto taken = TakeImportTurn(options->dbPath, [&] {
            std::cerr << "kelvo-service: another import into " << options->dbPath
                      << " is under way: waiting for it to end" << std::endl;
        });
        if (!taken) {
            std::cerr << "kelvo-service: nothing imported: " << taken.Error() << '\n';
            return 1;
        }
        // Declared before the database, the turn outlives it: locals go in reverse order, so the
        // database is closed before the turn is given up to the next import.
        turn = std::move(*taken);
    }
    auto db = OpenStorage(options->dbPath);
    if (!db) {
        std::cerr << "kelvo-service: " << db.Error() << '\n';
        return 1;
    }
    if (options->status)
        return PrintStatus(**db);
    if (importing)
        return RunImport(**db, *options);
    return Serve(**db, *options);
}

} // namespace

// Catches on the calling thread only; an exception that escapes on another thread does not come
// here. By the time the line is printed, Run's locals are gone, so the database is closed and a
// progress bar has ended its line.
int Main(int argc, char** argv)
{
    // Where memory runs out in a part that says so (the site list's load and reload), it is a
    // failure like another; elsewhere (an import too large for this machine) it ends here, with
    // a line and the failure status, not an abort.
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "kelvo-service: out of memory\n";
        return 1;
    }
}

} // namespace kelvo
