// Arbitrary receiver text through the $GPGLL decoding. The serial port hands the reader its
// bytes as Latin-1, so the input is read the same way.

#include "gps/KelvoLocation.h"

#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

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
    return 0;
}
