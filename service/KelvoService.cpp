#include "service/KelvoService.h"

#include "service/LocationAnswer.h"
#include "service/XmlDocument.h"

#include "common/DateTime.h"
#include "common/Message.h"
#include "common/NumberText.h"
#include "common/ServiceText.h"
#include "common/Settings.h"

#include <QCoreApplication>
#include <QUrl>

#include <charconv>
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

// A new guest logon is tried at most this often, so a service that is down or out of guest
// accounts is not asked on every tick.
constexpr double RenewalIntervalDays = 60.0 / 86400.0;

// Which logon a request belongs to: the first one of the run tells the user what failed and
// goes through CallService; a renewal is silent and never carries the stale credentials.
enum class Attempt { First, Renewal };

int16_t sendRequest(XmlDocument& doc, const QString& method, const QString& parameters,
                    bool withCredentials);

int16_t logonRequest(XmlDocument& doc, const QString& method, const QString& parameters,
                     Attempt attempt)
{
    if (attempt == Attempt::First)
        return Globals::CallService(doc, method, parameters);
    return sendRequest(doc, method, parameters, false);
}

// False when the request failed; the arguments then keep their values.
bool fetchGuestAccount(QString& accountName, QString& password, Attempt attempt)
{
    XmlDocument doc;
    if (logonRequest(doc, QStringLiteral("GetGuestAccount"), QString(), attempt) != -1) {
        if (attempt == Attempt::First)
            ulvane::ShowMessage(QCoreApplication::translate(
                "KelvoService", "Unable to get Kelvo guest account info"));
        return false;
    }
    const XmlNode id = doc.selectSingleNode(QStringLiteral("kelvo/account/id"));
    accountName = id.isNull() ? QStringLiteral("guest") : id.typedValue();
    const XmlNode pw = doc.selectSingleNode(QStringLiteral("kelvo/account/password"));
    password = pw.isNull() ? ulvane::settings::FallbackPassword() : pw.typedValue();
    return true;
}

// The user id, or 0 when the logon failed.
int16_t logonGuest(const QString& accountName, const QString& password, Attempt attempt)
{
    const auto failed = [attempt] {
        if (attempt == Attempt::First)
            ulvane::ShowMessage(
                QCoreApplication::translate("KelvoService", "Unable to logon guest account"));
        return int16_t(0);
    };
    const QString parameters = QStringLiteral("username=") + queryValue(accountName) +
                               QStringLiteral("&password=") + queryValue(password);
    XmlDocument doc;
    if (logonRequest(doc, QStringLiteral("logon"), parameters, attempt) != -1)
        return failed();
    const XmlNode id = doc.selectSingleNode(QStringLiteral("kelvo/user/@id"));
    if (id.isNull())
        return Globals::MissingUserID;
    // A user id that is no 16-bit number cannot be sent back as one: a failed logon.
    const std::optional<int16_t> userId = ulvane::ReadInt16(id.typedValue());
    if (!userId)
        return failed();
    return *userId;
}

// A failed query whose answer says the service does not know the guest (return code 2) asks
// for a new logon.
void noteNotLoggedOn(const XmlDocument& doc)
{
    const XmlNode code = doc.selectSingleNode(QStringLiteral("kelvo/@returncode"));
    if (!code.isNull() && code.typedValue() == QLatin1String("2"))
        Globals::LogonRenewalDue = -1;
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

QString requestUrl(const QString& method, const QString& parameters, bool withCredentials)
{
    using namespace Globals;
    QString query = parameters;
    if (withCredentials)
        query += QStringLiteral("&userid=") + ulvane::IntegerText(LogonUserID) +
                 QStringLiteral("&password=") + queryValue(GuestPassword);
    return ServiceBaseURL + method + QStringLiteral("?") + query + QStringLiteral("&system=") +
           SystemName;
}

int16_t sendRequest(XmlDocument& doc, const QString& method, const QString& parameters,
                    bool withCredentials)
{
    doc.setAsync(false);
    // The load's own success flag is not consulted: a failed load leaves no root element.
    doc.load(requestUrl(method, parameters, withCredentials));
    return Globals::JudgeEnvelope(doc);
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
    return sendRequest(doc, method, parameters, LogonDone != 0);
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
    fetchGuestAccount(accountName, password, Attempt::First);
}

int16_t LogonGuest(const QString& accountName, const QString& password)
{
    return logonGuest(accountName, password, Attempt::First);
}

void EnsureLogon()
{
    if (LogonDone != 0)
        return;
    GetGuestAccountInfo(GuestAccountName, GuestPassword);
    LogonUserID = LogonGuest(GuestAccountName, GuestPassword);
    LogonDone = -1; // whatever came of it: the queries go on with what it gave
    LastLogonAttempt = ulvane::Now();
    // User id 0 is nobody's: the service answers every query with it "not logged on".
    if (LogonUserID == 0)
        LogonRenewalDue = -1;
}

int16_t RenewLogon()
{
    if (LogonDone == 0 || LogonRenewalDue == 0)
        return 0;
    const double now = ulvane::Now();
    // A clock set back does not put the next try off by as much.
    if (now >= LastLogonAttempt && now - LastLogonAttempt < RenewalIntervalDays)
        return 0;
    LastLogonAttempt = now;
    // The account in use stays until a new one has logged on.
    QString accountName;
    QString password;
    if (!fetchGuestAccount(accountName, password, Attempt::Renewal))
        return 0;
    const int16_t userId = logonGuest(accountName, password, Attempt::Renewal);
    if (userId == 0)
        return 0;
    GuestAccountName = accountName;
    GuestPassword = password;
    LogonUserID = userId;
    LogonRenewalDue = 0;
    return -1;
}

void LoadLocationList()
{
    EnsureLogon();
    LocationList = std::make_shared<LocationCollection>();
    XmlDocument doc;
    if (CallService(doc, QStringLiteral("GetLocationsByGroup"),
                    QStringLiteral("groupid=") + ulvane::IntegerText(LocationGroupID)) != -1) {
        noteNotLoggedOn(doc);
        ulvane::ShowMessage(
            QCoreApplication::translate("KelvoService", "Unable to load location list"));
        return;
    }
    LocationList = ReadLocationList(doc);
}

KelvoRecord FindNearLocation(float latitude, float longitude)
{
    return FindNearAnswer(latitude, longitude).site;
}

QString RequestURL(const QString& method, const QString& parameters)
{
    return requestUrl(method, parameters, LogonDone != 0);
}

QString AreaRequestURL(float latitude, float longitude, double miles)
{
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, miles);
    const QString milesText =
        ec == std::errc{} ? QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer))
                          : QStringLiteral("30");
    return RequestURL(QStringLiteral("GetLocationsInArea"),
                      QStringLiteral("latitude=") + ulvane::SingleText(latitude) +
                          QStringLiteral("&longitude=") + ulvane::SingleText(longitude) +
                          QStringLiteral("&miles=") + milesText + QStringLiteral("&groupid=") +
                          ulvane::IntegerText(LocationGroupID));
}

NearAnswer FindNearAnswer(float latitude, float longitude)
{
    EnsureLogon();
    const QString parameters = QStringLiteral("latitude=") + ulvane::SingleText(latitude) +
                               QStringLiteral("&longitude=") + ulvane::SingleText(longitude) +
                               QStringLiteral("&feet=") + ulvane::IntegerText(SearchRadiusFeet) +
                               QStringLiteral("&groupid=") + ulvane::IntegerText(LocationGroupID);
    XmlDocument doc;
    if (CallService(doc, QStringLiteral("FindNear"), parameters) != -1) {
        noteNotLoggedOn(doc);
        return {};
    }
    return {true, ReadNearLocation(doc)};
}

LocationCollectionPtr FindNearLocations(float latitude, float longitude, int16_t feet)
{
    EnsureLogon();
    const QString parameters = QStringLiteral("latitude=") + ulvane::SingleText(latitude) +
                               QStringLiteral("&longitude=") + ulvane::SingleText(longitude) +
                               QStringLiteral("&feet=") + ulvane::IntegerText(feet) +
                               QStringLiteral("&groupid=") + ulvane::IntegerText(LocationGroupID);
    XmlDocument doc;
    if (CallService(doc, QStringLiteral("FindNear"), parameters) != -1) {
        noteNotLoggedOn(doc);
        return nullptr;
    }
    return ReadNearLocations(doc);
}

KelvoRecord ReadLocation(const XmlNode& location, LocationFields fields)
{
    const std::optional<LocationValues> numbers = readNumbers(location, fields);
    if (!numbers)
        return nullptr;
    const auto text = [&](const char* name) {
        return location.selectSingleNode(QLatin1String(name)).typedValue();
    };
    auto record = std::make_shared<KelvoData>();
    record->setID(numbers->id);
    record->setLatitude(numbers->latitude);
    record->setLongitude(numbers->longitude);
    record->setDesc(ulvane::CappedText(text("description"), MaxDescriptionBytes));
    record->setTitle(ulvane::CappedText(text("title"), MaxTitleBytes));
    record->setImageURL(text("imagename"));
    if (fields == LocationFields::Near) {
        record->setDistance(numbers->distance);
        record->setDevKeys(ulvane::CappedText(text("devkeys"), MaxDevKeysBytes));
        // Kept as it came, judged by the road rule; a text too long for two numbers is none.
        const QString direction = text("direction");
        if (direction.size() <= MaxDirectionBytes)
            record->setDirection(direction);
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

LocationCollectionPtr ReadNearLocations(const XmlDocument& doc)
{
    auto list = std::make_shared<LocationCollection>();
    const XmlNodeList nodes = doc.selectNodes(LocationPath);
    const int count = std::min(nodes.length(), MaxLocationElements);
    const double now = count > 0 ? ulvane::Now() : 0.0;
    for (int i = 0; i < count; ++i)
        if (KelvoRecord record = ReadLocation(nodes.item(i), LocationFields::Near)) {
            record->setTimeViewed(now);
            list->Add(std::move(record));
        }
    return list;
}

} // namespace Globals
