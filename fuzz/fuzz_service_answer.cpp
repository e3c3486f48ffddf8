// A service answer's body through what the client does with it: the parse into a document,
// the envelope rule (root "kelvo" with returncode "0" exactly) and the element reading of the
// location list and the near query.

#include "service/KelvoService.h"
#include "service/LocationAnswer.h"
#include "service/XmlDocument.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    XmlDocument doc;
    const bool parsed = doc.loadXml(body);
    if (parsed != doc.hasRoot())
        std::abort();
    // The client reads its elements only after the envelope passed; both are run on every
    // body here, so the readers also meet documents the envelope would have refused.
    const bool ok = Globals::JudgeEnvelope(doc) == -1;
    if (ok && !parsed)
        std::abort();

    const LocationCollectionPtr list = Globals::ReadLocationList(doc);
    if (!list)
        std::abort();
    for (int n = 1; n <= list->Count(); ++n)
        if (!list->Item(n))
            std::abort();

    const KelvoRecord near = Globals::ReadNearLocation(doc);
    // Every near record is also a list record (its extra fields only narrow the choice).
    if (near && list->Count() == 0)
        std::abort();
    return 0;
}
