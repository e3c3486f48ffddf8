#pragma once
// What the alert channels' tests share: a scripted location service that answers with one
// site, and the main window alerting about it with the box and the sound recorded.

#include "app/Ulvane.h"
#include "tests/support/AppFixture.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QTemporaryDir>
#include <QTimer>

namespace fixture {

struct AlertingService
{
    ScriptedHttpServer server;
    QTemporaryDir config; // the program reads its settings' folder once: one for the test

    bool start()
    {
        if (!server.listen())
            return false;
        server.setAnswer(servicePath + "GetGuestAccount", ScriptedAnswer::xml(guestAccount));
        server.setAnswer(servicePath + "logon", ScriptedAnswer::xml(logonOk));
        return true;
    }

    /// Rewrites the settings file: the service's origin and the extra lines.
    void settings(const QByteArray& extra)
    {
        writeSettings(config, "[Service]\nOrigin=" + server.origin().toLatin1() + "\n" + extra);
    }

    /// The next FindNear answers with this site (texts as XML, escaped where they need it).
    void answerSite(int id, int distance, const QByteArray& devkeys,
                    const QByteArray& title = "Old Mill", const QByteArray& desc = "By the river")
    {
        server.setAnswer(servicePath + "FindNear",
                         ScriptedAnswer::xml(locations(location(id, "34.0366", "-81.1327", title,
                                                                desc, {}, distance, devkeys))));
    }
};

/// Moves the program to a new position near the site and runs the proximity check.
inline void alertAt(Ulvane& w, float latitude = 34.0365f)
{
    w.LocCheckTimer()->stop();
    Globals::CurrentLatitude = latitude;
    Globals::CurrentLongitude = -81.13267f;
    Globals::PositionKnown = -1;
    w.ProximityCheck();
}

} // namespace fixture
