/*
 * Asks the location service for the guest account, the logon and the sites, and turns its XML
 * answers into records. Every request here goes through CallService, which composes the URL from
 * the shared state in Globals and judges the envelope; the caller then reads its own elements from
 * the same document. The two location queries call EnsureLogon first, so that user id and password
 * can join the query. Each request waits in a local event loop, so other handlers may see the
 * shared state between two steps.
 */
#include "service/KelvoService.h"

#include "service/LocationAnswer.h"
#include "service/XmlDocument.h"

#include "common/DateTime.h"
#include "common/Message.h"
#include "common/NumberText.h"
#include "common/Settings.h"

#include <QUrl>

#include <optional>

namespace {

const QString LocationPath = QStringLiteral("kelvo/locations/location");

// A value from outside goes into the query text percent-encoded (all but A-Z a-z 0-9 - . _ ~),
// so a password such as "a&system=x" stays one value instead of adding parameters.
QString queryValue(const QString& value)
{
    // The encoded text is pure ASCII, so reading it as Latin-1 loses nothing: "a&b" becomes
    // "a%26b", and "é" goes out as its UTF-8 bytes, "%C3%A9".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

struct LocationValues
{
    int16_t id = 0;
    float latitude = 0.0f;
    float longitude = 0.0f;
    int16_t distance = 0;
};

// All or nothing: one number missing or unreadable refuses the whole element, so no record carries
// a default as a coordinate. Distance is demanded for a near answer only; for a list element it
// stays 0.
std::optional<LocationValues> readNumbers(const XmlNode& location, Globals::LocationFields fields)
{
    const auto id = ulvane::ReadInt16(location.selectSingleNode(QStringLiteral("id")).typedValue());
    const auto latitude =
        ulvane::ReadSingle(location.selectSingleNode(QStringLiteral("latitude")).typedValue());
    const auto longitude =
        ulvane::ReadSingle(location.selectSingleNode(QStringLiteral("longitude")).typedValue());
    if (!id || !latitude || !longitude)
        return std::nullopt;
    LocationValues v{*id, *latitude, *longitude, 0};
    if (fields == Globals::LocationFields::Near) {
        const auto distance =
            ulvane::ReadInt16(location.selectSingleNode(QStringLiteral("distance")).typedValue());
        if (!distance)
            return std::nullopt;
        v.distance = *distance;
    }
    return v;
}

} // namespace

namespace Globals {

QString ServiceBaseURLFor(const QString& origin)
{
    // CallService appends the method name directly, so the closing slash has to stay, and origin
    // must come without one.
    return origin + QStringLiteral("/KelvoLocationService/location.asmx/");
}

int16_t CallService(XmlDocument& doc, const QString& method, const QString& parameters)
{
    QString query = parameters;
    // Left out until LogonDone is set, so the account and logon requests go without them. The
    // parameters may be empty: the account request then ends in "GetGuestAccount?&system=Ulvane!".
    if (LogonDone != 0)
        query += QStringLiteral("&userid=") + ulvane::IntegerText(LogonUserID) +
                 QStringLiteral("&password=") + queryValue(GuestPassword);

    doc.setAsync(false);
    // The load's own success flag is not consulted: a failed load leaves no root element.
    doc.load(ServiceBaseURL + method + QStringLiteral("?") + query + QStringLiteral("&system=") +
             SystemName);

    return JudgeEnvelope(doc);
}

int16_t JudgeEnvelope(const XmlDocument& doc)
{
    const XmlNode code = doc.selectSingleNode(QStringLiteral("kelvo/@returncode"));
    // A failed load ends here too: without a root element the path selects nothing.
    if (code.isNull())
        return 0;
    // Compared as text, not as a number: "00" or " 0" counts as a failure.
    return code.typedValue() == QLatin1String("0") ? -1 : 0;
}

void GetGuestAccountInfo(QString& accountName, QString& password)
{
    XmlDocument doc;
    // On failure both arguments keep what they held, and EnsureLogon goes on to the logon with
    // them.
    if (CallService(doc, QStringLiteral("GetGuestAccount"), QString()) != -1) {
        ulvane::ShowMessage(QStringLiteral("Unable to get Kelvo guest account info"));
        return;
    }
    const XmlNode id = doc.selectSingleNode(QStringLiteral("kelvo/account/id"));
    accountName = id.isNull() ? QStringLiteral("guest") : id.typedValue();
    const XmlNode pw = doc.selectSingleNode(QStringLiteral("kelvo/account/password"));
    password = pw.isNull() ? ulvane::settings::FallbackPassword() : pw.typedValue();
}

int16_t LogonGuest(const QString& accountName, const QString& password)
{
    const QString parameters = QStringLiteral("username=") + queryValue(accountName) +
                               QStringLiteral("&password=") + queryValue(password);
    XmlDocument doc;
    if (CallService(doc, QStringLiteral("logon"), parameters) != -1) {
        ulvane::ShowMessage(QStringLiteral("Unable to logon guest account"));
        return 0;
    }
    const XmlNode id = doc.selectSingleNode(QStringLiteral("kelvo/user/@id"));
    // An accepted logon without an id attribute counts as user 15, whereas an id that cannot be
    // read ends as 0 below.
    if (id.isNull())
        return MissingUserID;
    // A user id that is no 16-bit number cannot be sent back as one: a failed logon.
    const std::optional<int16_t> userId = ulvane::ReadInt16(id.typedValue());
    if (!userId) {
        ulvane::ShowMessage(QStringLiteral("Unable to logon guest account"));
        return 0;
    }
    return *userId;
}

void EnsureLogon()
{
    if (LogonDone != 0)
        return;
    // Both requests run while LogonDone is still 0; set earlier, it would make CallService add a
    // user id and password not yet obtained.
    GetGuestAccountInfo(GuestAccountName, GuestPassword);
    LogonUserID = LogonGuest(GuestAccountName, GuestPassword);
    LogonDone = -1; // whatever came of it: the attempt is made once per run
}

void LoadLocationList()
{
    EnsureLogon();
    // Set before the request, because handlers can run while it waits: they find an empty list,
    // neither null nor the old one. It is also what remains after a failure.
    LocationList = std::make_shared<LocationCollection>();
    XmlDocument doc;
    if (CallService(doc, QStringLiteral("GetLocationsByGroup"),
                    QStringLiteral("groupid=") + ulvane::IntegerText(LocationGroupID)) != -1) {
        ulvane::ShowMessage(QStringLiteral("Unable to load location list"));
        return;
    }
    LocationList = ReadLocationList(doc);
}

KelvoRecord FindNearLocation(float latitude, float longitude)
{
    EnsureLogon();
    const QString parameters = QStringLiteral("latitude=") + ulvane::SingleText(latitude) +
                               QStringLiteral("&longitude=") + ulvane::SingleText(longitude) +
                               QStringLiteral("&feet=") + ulvane::IntegerText(SearchRadiusFeet) +
                               QStringLiteral("&groupid=") + ulvane::IntegerText(LocationGroupID);
    XmlDocument doc;
    // A failed request gives null like a search without a hit, and shows no message.
    if (CallService(doc, QStringLiteral("FindNear"), parameters) != -1)
        return nullptr;
    return ReadNearLocation(doc);
}

KelvoRecord ReadLocation(const XmlNode& location, LocationFields fields)
{
    const std::optional<LocationValues> numbers = readNumbers(location, fields);
    if (!numbers)
        return nullptr;
    // Texts are optional: a missing element reads as an empty string and does not refuse the
    // record.
    const auto text = [&](const char* name) {
        return location.selectSingleNode(QLatin1String(name)).typedValue();
    };
    auto record = std::make_shared<KelvoData>();
    record->setID(numbers->id);
    record->setLatitude(numbers->latitude);
    record->setLongitude(numbers->longitude);
    record->setDesc(text("description"));
    record->setTitle(text("title"));
    record->setImageURL(text("imagename"));
    if (fields == LocationFields::Near) {
        record->setDistance(numbers->distance);
        record->setDevKeys(text("devkeys"));
    }
    return record;
}

LocationCollectionPtr ReadLocationList(const XmlDocument& doc)
{
    auto list = std::make_shared<LocationCollection>();
    const XmlNodeList nodes = doc.selectNodes(LocationPath);
    const int count = std::min(nodes.length(), MaxLocationElements);
    for (int i = 0; i < count; ++i)
        if (KelvoRecord record = ReadLocation(nodes.item(i), LocationFields::List))
            list->Add(std::move(record));
    return list;
}

// Each well-formed element replaces the one before, so with three elements of which the third is
// malformed, the second is returned.
KelvoRecord ReadNearLocation(const XmlDocument& doc)
{
    KelvoRecord result;
    const XmlNodeList nodes = doc.selectNodes(LocationPath);
    const int count = std::min(nodes.length(), MaxLocationElements);
    for (int i = 0; i < count; ++i)
        if (KelvoRecord record = ReadLocation(nodes.item(i), LocationFields::Near))
            result = std::move(record);
    // Only the last record is kept, so only it needs the clock (a system-clock read costs
    // more than reading the element itself).
    if (result)
        result->setTimeViewed(ulvane::Now());
    return result;
}

} // namespace Globals
