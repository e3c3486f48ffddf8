#pragma once
// The location service client: one request per XML document, composed and judged by
// CallService; the guest logon, once per run, and again when the service no longer knows the
// guest; the two location queries.

#include "service/Globals.h"
#include "service/KelvoData.h"

#include <QString>

#include <cstdint>

class XmlDocument;

namespace Globals {

/// The HTTP URL of the service for an origin: origin + "/KelvoLocationService/location.asmx/".
QString ServiceBaseURLFor(const QString& origin);

/// The envelope rule: -1 when the root element "kelvo" carries returncode "0" exactly.
int16_t JudgeEnvelope(const XmlDocument& doc);

/// Sends one request and judges the envelope: -1 when the root element "kelvo" carries
/// returncode "0" exactly, 0 otherwise. The caller reads its own elements from doc afterwards.
int16_t CallService(XmlDocument& doc, const QString& method, const QString& parameters);

void GetGuestAccountInfo(QString& accountName, QString& password);
int16_t LogonGuest(const QString& accountName, const QString& password);
void EnsureLogon();

/// A new guest account and its logon, when the last logon failed or a query was answered
/// "not logged on" (return code 2): at most once a minute (the clock of common/DateTime.h),
/// with no message when it fails. -1 when it logged on anew; 0 when nothing was due, it was too
/// soon, or it failed (then it is tried again a minute later).
int16_t RenewLogon();

/// Replaces LocationList by the sites of the location group (empty when the request failed).
void LoadLocationList();

/// The last site that the service lists within SearchRadiusFeet, or null.
KelvoRecord FindNearLocation(float latitude, float longitude);

/// FindNearLocation, telling a failed request (no answer, an HTTP error, a return code other
/// than 0) from an answer without a site.
struct NearAnswer
{
    bool answered = false;
    KelvoRecord site;
};
NearAnswer FindNearAnswer(float latitude, float longitude);

/// The URL CallService loads for method and parameters, the credentials and system name added.
QString RequestURL(const QString& method, const QString& parameters);

/// The request for the listed sites within miles of the position, nearest first (the offline
/// cache's download).
QString AreaRequestURL(float latitude, float longitude, double miles);
/// Every site of the service's answer within `feet` (the road rule judges them all), in the
/// answer's order; null when the query failed, empty when none is near.
LocationCollectionPtr FindNearLocations(float latitude, float longitude, int16_t feet);

} // namespace Globals
