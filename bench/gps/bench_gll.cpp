// bench_gll [CAPTURE] : ParseGllSentences throughput over a capture (CR LF line ends), and
// per two-second tick's worth of text (1024 bytes).

#include "gps/KelvoLocation.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdio>

// Reads the capture once and rebuilds it in memory as uniform CR LF lines, so that no file reading
// falls inside the figures. A first timed loop parses the whole text, a second its first 1024
// characters. Both loops write to the same two coordinates, and the values left after the second
// are printed at the end.
int main(int argc, char** argv)
{
    QFile file(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ULVANE_CAPTURE));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_gll: cannot read %s\n", qPrintable(file.fileName()));
        return 1;
    }
    QByteArray bytes;
    int gll = 0;
    for (QByteArray line : file.readAll().split('\n')) {
        // Splitting at LF leaves the CR behind; without this a line holding just a CR would not
        // count as empty.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        gll += line.startsWith("$GPGLL,") ? 1 : 0;
        bytes += line + "\r\n";
    }
    const QString text = QString::fromLatin1(bytes);
    const QString tick = text.left(1024);

    float lat = 0;
    float lon = 0;
    QElapsedTimer timer;
    int rounds = 0;
    timer.start();
    // One second and three rounds are both minimums: a capture that takes 2 s a pass still gets
    // three passes, about 6 s.
    while (timer.elapsed() < 1000 || rounds < 3) {
        KelvoLocation::ParseGllSentences(text, lat, lon);
        ++rounds;
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    int ticks = 0;
    timer.restart();
    while (timer.elapsed() < 500) {
        KelvoLocation::ParseGllSentences(tick, lat, lon);
        ++ticks;
    }
    const double tickSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;

    std::printf("capture: %s (%lld bytes, %d $GPGLL)\n", qPrintable(file.fileName()),
                static_cast<long long>(bytes.size()), gll);
    std::printf("whole capture: %.1f MB/s, %.0f $GPGLL/s\n",
                static_cast<double>(bytes.size()) * rounds / seconds / 1e6, gll * rounds / seconds);
    std::printf("one 1024-byte read: %.2f us\n", tickSeconds / ticks * 1e6);
    std::printf("last position: %.6f, %.6f\n", static_cast<double>(lat), static_cast<double>(lon));
    return 0;
}
