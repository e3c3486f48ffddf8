// Arbitrary bytes from gpsd, one line at a time, through the pure reader of its JSON reports.

#include "gps/GpsdReport.h"

#include <QByteArrayView>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* at = reinterpret_cast<const char*>(data);
    const char* const end = at + size;
    while (at <= end) {
        const auto* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
        const char* stop = newline ? newline : end;
        const gpsd::Report report = gpsd::ParseReport(QByteArrayView(at, stop - at));
        // A TPV's mode is gpsd's, and what it gives as a place is on the globe.
        if (const auto* tpv = std::get_if<gpsd::Tpv>(&report)) {
            if (tpv->mode < 0 || tpv->mode > 3)
                std::abort();
            if (tpv->latitude && !(std::fabs(*tpv->latitude) <= 90.0))
                std::abort();
            if (tpv->longitude && !(std::fabs(*tpv->longitude) <= 180.0))
                std::abort();
            for (const auto& v : {tpv->speed, tpv->track})
                if (v && !std::isfinite(*v))
                    std::abort();
        }
        if (const auto* devices = std::get_if<gpsd::Devices>(&report);
            devices && devices->count < 0)
            std::abort();
        if (!newline)
            break;
        at = newline + 1;
    }
    return 0;
}
