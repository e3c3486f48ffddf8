// Arbitrary bytes from gpsd, one line at a time, through the reader of its JSON reports
// (libgps's parser under it), with and without a device to keep to.

#include "gps/GpsdClient.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static gpsd::ReportReader reader; // reused between lines, as a connection does
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QString& device : {QString(), QStringLiteral("/dev/ttyACM0")}) {
        gpsd::Drain out;
        for (const QByteArray& line : bytes.split('\n'))
            reader.take(line, device, out);
        // A fix is a place on the globe.
        if (out.fix && (!std::isfinite(out.latitude) || !std::isfinite(out.longitude) ||
                        std::fabs(out.latitude) > 90.0 || std::fabs(out.longitude) > 180.0))
            std::abort();
    }
    return 0;
}
