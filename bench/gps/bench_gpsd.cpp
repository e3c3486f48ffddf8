// bench_gpsd latency [TICKS] | cpu none|serial|gpsd [SECONDS]
//
// latency: a gpsd of its own (on a free port) reads a pseudo-terminal that gets a new position
// every 1.3 s; a watcher connection notes when gpsd reports each fix, and the reader, read at
// the program's tick (2 s), notes when it first returns it. Prints the delay per fix and the
// time one read takes.
// cpu: the main window with "Enable read from GPS Device" ticked, reading nothing (a port that
// cannot be opened), a receiver on a pseudo-terminal, or that receiver through gpsd; prints
// the CPU time the process used per minute. Figures only, nothing asserted.

#include "app/Ulvane.h"
#include "common/MessageBox.h"
#include "gps/KelvoLocation.h"
#include "tools/gps-sim/Simulator.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Feeds simulated receiver sentences into the master end of a pseudo-terminal and measures the
// program's reader, which gets them from the slave end directly or through a gpsd started here.
// Both modes tell the program its source by writing a setting to the user's ini file, which main
// has first moved into a temporary directory, so that step has to come before any settings are
// touched. latency polls gpsd and the reader in turn from one loop on one thread, while cpu builds
// the real main window and lets the event loop run for a fixed time.
struct Pty
{
    int master = -1;
    QString slave;
    bool open()
    {
        // Non-blocking, so that send cannot hang this thread when nobody reads the slave and the
        // terminal's buffer is full; that sentence is then lost, as send ignores the result.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return false;
        slave = QString::fromLocal8Bit(name);
        return true;
    }
    void send(double lat, double lon) const
    {
        const std::string s = gpssim::GllSentence({lat, lon}, 4567800);
        (void)::write(master, s.data(), s.size());
    }
};

// Port 0 lets the system pick an unused port. The probe stops listening on return, so the number
// is not reserved: callers give it to gpsd straight away or use it as an address where nothing
// answers.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// True once a client has both connected and received bytes: gpsd greets a new client with a
// version line, so this shows it is serving. While connections are refused, the 100 tries with 50
// ms between them last about 5 s.
bool startGpsd(QProcess& gpsd, const QTemporaryDir& dir, quint16 port, const QString& device)
{
    // -N keeps gpsd in the foreground, so that it stays the child that terminate() reaches; -n
    // makes it read the device without waiting for a client, and -b keeps it from writing to the
    // receiver.
    gpsd.start(QStringLiteral("/usr/sbin/gpsd"),
               {"-N", "-n", "-b", "-S", QString::number(port), "-F",
                dir.filePath(QStringLiteral("control.sock")), device});
    for (int i = 0; i < 100; ++i) {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (s.waitForConnected(200) && s.waitForReadyRead(500))
            return true;
        QThread::msleep(50);
    }
    return false;
}

double seconds(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// User plus system time of this process and its threads since it started, so a caller needs the
// difference of two readings.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void setCom1(const QString& value)
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
                QStringLiteral("Ulvane"));
    s.setValue(QStringLiteral("Serial/COM1"), value);
    s.sync();
}

int latency(int ticks, const QTemporaryDir& dir)
{
    Pty pty;
    QProcess gpsd;
    const quint16 port = freePort();
    if (!pty.open() || !startGpsd(gpsd, dir, port, pty.slave)) {
        std::fprintf(stderr, "bench_gpsd: cannot start gpsd\n");
        return 1;
    }
    setCom1(QStringLiteral("gpsd://127.0.0.1:%1").arg(port));
    QTcpSocket watcher;
    watcher.connectToHost(QStringLiteral("127.0.0.1"), port);
    watcher.waitForConnected(1000);
    // gpsd streams no fixes to a client that has not asked for them.
    watcher.write("?WATCH={\"enable\":true,\"json\":true};\n");

    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<float, double>> reported; // latitude, when gpsd reported it
    std::vector<double> delays;
    std::vector<double> readTimes;
    double nextSend = 0;
    double nextTick = 0;
    int step = 0;
    float lastShown = 0;
    // `ticks` counts matched fixes, not reads. The time limit ends a run in which none arrive: 60
    // s for 10 ticks.
    while (static_cast<int>(delays.size()) < ticks && seconds(clock) < ticks * 4.0 + 20) {
        const double now = seconds(clock);
        // The latitude grows by 0.001 a send (45.001, 45.002 and so on), so it alone identifies a
        // fix. The next time is reckoned from the planned one, not from now, so that lateness does
        // not add up.
        if (now >= nextSend) {
            pty.send(45.0 + ++step * 0.001, -122.5);
            nextSend += 1.3; // against the 2 s tick, so the fixes fall at every phase of it
        }
        if (watcher.waitForReadyRead(5)) {
            // A report that has arrived in part stays in the socket's buffer until its line end is
            // there.
            while (watcher.canReadLine()) {
                const QByteArray line = watcher.readLine();
                // The number starts 6 characters on, after "lat": with its quotes and colon, and
                // runs to the next comma. Reports without a latitude are skipped. It is narrowed
                // to float because it is later compared for equality with the float the reader
                // returns.
                const qsizetype at = line.indexOf("\"lat\":");
                if (line.contains("\"class\":\"TPV\"") && at >= 0)
                    reported.emplace_back(
                        static_cast<float>(
                            line.mid(at + 6, line.indexOf(',', at) - at - 6).toDouble()),
                        seconds(clock));
            }
        }
        if (seconds(clock) >= nextTick) {
            float lat = 0;
            float lon = 0;
            QElapsedTimer read;
            read.start();
            KelvoLocation::ReadGpsPosition(lat, lon);
            readTimes.push_back(static_cast<double>(read.nsecsElapsed()) / 1e3);
            const double shownAt = seconds(clock);
            // Both coordinates were set to 0 before the read, so 0 means no position came; an
            // unchanged latitude is a fix already counted.
            if (lat != 0 && lat != lastShown) {
                lastShown = lat;
                // The search stops at the earliest report of this latitude, so a repeated report
                // does not shorten the delay. A fix replaced by a newer one between two ticks is
                // never shown and adds no delay.
                for (const auto& [reportedLat, when] : reported)
                    if (reportedLat == lat) {
                        delays.push_back(shownAt - when);
                        std::printf("fix %.4f: reported by gpsd, shown %.3f s later\n", double(lat),
                                    shownAt - when);
                        break;
                    }
            }
            nextTick += 2.0;
        }
    }
    gpsd.terminate();
    gpsd.waitForFinished(5000);
    if (delays.empty()) {
        std::fprintf(stderr,
                     "bench_gpsd: no fix read (%zu reported by gpsd, %zu reads; last: %s)\n",
                     reported.size(), readTimes.size(),
                     qPrintable(KelvoLocation::StateText(KelvoLocation::LastRead())));
        return 1;
    }
    // Sorting puts minimum, median and maximum at the front, middle and back; of 10 delays the
    // median is element 5, the sixth smallest.
    std::sort(delays.begin(), delays.end());
    std::sort(readTimes.begin(), readTimes.end());
    std::printf("delay from gpsd's report to the position read at a 2 s tick, %zu fixes: "
                "min %.3f s, median %.3f s, max %.3f s\n",
                delays.size(), delays.front(), delays[delays.size() / 2], delays.back());
    std::printf("one read: median %.0f us, max %.0f us\n", readTimes[readTimes.size() / 2],
                readTimes.back());
    return 0;
}

// The settings are written before the window is made and its box ticked, so that it starts with
// the chosen source.
int cpu(const QString& source, int secondsToRun, const QTemporaryDir& dir)
{
    Pty pty;
    QProcess gpsd;
    if (source == QLatin1String("none")) {
        setCom1(dir.filePath(QStringLiteral("no-such-tty")));
    } else {
        if (!pty.open())
            return 1;
        // Names other than none and gpsd take the serial path.
        if (source == QLatin1String("gpsd")) {
            const quint16 port = freePort();
            if (!startGpsd(gpsd, dir, port, pty.slave))
                return 1;
            setCom1(QStringLiteral("gpsd://127.0.0.1:%1").arg(port));
        } else {
            setCom1(pty.slave);
        }
    }
    // No service (a closed port): its errors go nowhere.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Ulvane"),
              QStringLiteral("Ulvane"))
        .setValue(QStringLiteral("Service/Origin"),
                  QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
    ulvane::SetMessageHandler([](const QString&) {});
    Ulvane w;
    w.findChild<QCheckBox*>(QStringLiteral("ckGPS"))->setChecked(true);
    QTimer receiver; // a receiver at 1 Hz, standing still
    // With source none the master stays -1: the timer still fires, but nothing is sent.
    QObject::connect(&receiver, &QTimer::timeout, [&pty] {
        if (pty.master >= 0)
            pty.send(45.48465, -122.8618);
    });
    receiver.start(1000);
    QElapsedTimer clock;
    double cpuStart = 0;
    QTimer::singleShot(3000, [&] { // after the first ticks and the one query
        cpuStart = cpuSeconds();
        clock.start();
    });
    // Counted from the same moment as the 3 s start-up above: for 60 s the first CPU reading is
    // taken at 3 s and the loop ends at 63 s.
    QTimer::singleShot((3 + secondsToRun) * 1000, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double used = cpuSeconds() - cpuStart;
    std::printf("source %s: %.3f s of CPU in %.1f s, %.3f s per minute (this process; gpsd's own "
                "not counted)\n",
                qPrintable(source), used, seconds(clock), used * 60.0 / seconds(clock));
    gpsd.terminate();
    gpsd.waitForFinished(5000);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    // The platform is chosen when QApplication is constructed, so this has to come first; a
    // platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // A port where nothing listens, so that a gpsd already running on the machine stays out of the
    // figures.
    KelvoLocation::SetLocalGpsdProbe(QStringLiteral("127.0.0.1"), freePort());
    // value(1) is an empty string when there is no argument; that matches neither mode and leads
    // to the usage text.
    if (args.value(1) == QLatin1String("latency"))
        return latency(args.size() > 2 ? args[2].toInt() : 10, dir);
    if (args.value(1) == QLatin1String("cpu") && args.size() > 2)
        return cpu(args[2], args.size() > 3 ? args[3].toInt() : 60, dir);
    std::fprintf(stderr, "usage: bench_gpsd latency [TICKS] | cpu none|serial|gpsd [SECONDS]\n");
    return 2;
}
