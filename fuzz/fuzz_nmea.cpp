// Arbitrary receiver text through the $GPGLL decoding and the RMC/VTG motion decoding, under
// every combination of the reading rules. The serial port hands the reader its bytes as
// Latin-1, so the input is read the same way.

#include "gps/KelvoLocation.h"
#include "gps/Motion.h"

#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// A speed or course either unknown or within its range: nothing else may come out.
void checkMotion(const KelvoLocation::Motion& m)
{
    if (m.speedMps && !(*m.speedMps >= 0 && *m.speedMps <= KelvoLocation::kMaxSpeedMps))
        std::abort();
    if (m.courseDeg && !(*m.courseDeg >= 0 && *m.courseDeg < 360))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text =
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Outputs start as not-a-number, which no sentence decodes to, so a partial write shows.
    float latitude = std::numeric_limits<float>::quiet_NaN();
    float longitude = std::numeric_limits<float>::quiet_NaN();
    KelvoLocation::ParseGllSentences(text, latitude, longitude);
    // Both outputs change together or not at all, and a decoded position is a finite number.
    if (std::isnan(latitude) != std::isnan(longitude))
        std::abort();
    if (std::isinf(latitude) || std::isinf(longitude))
        std::abort();

    for (int r = 0; r < 4; ++r) {
        const KelvoLocation::GllRules rules{(r & 1) != 0, false, (r & 2) != 0};
        const KelvoLocation::MotionScan scan = KelvoLocation::ParseMotionSentences(text, rules);
        checkMotion(scan.motion);
        if (scan.sentences == 0 && scan.motion != KelvoLocation::Motion{})
            std::abort(); // a motion out of no sentence
    }
    // The input as one sentence, as the reader hands each one over.
    if (const auto m = KelvoLocation::DecodeMotionSentence(text, {}))
        checkMotion(*m);
    return 0;
}
