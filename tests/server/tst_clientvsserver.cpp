// The program's own client (guest logon, list, near query) against the real kelvo-service
// --demo on a free port: the two ends agree on the wire.

#include "common/MessageBox.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

// The slots run in the order declared and share one service process and the client's Globals. The
// SIGTERM test has to stay last, since the others need the service running.
class tst_ClientVsServer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void findNearLogsOnAndFindsTheDemoSite();
    void listHoldsTheDemoGroup();
    void passwordsTravelAsIssued();
    void stopsCleanlyOnSigterm();

private:
    QTemporaryDir m_dir;
    KelvoServiceProcess m_service;
    QString m_origin;
    QStringList m_messages;
};

void tst_ClientVsServer::initTestCase()
{
    // Set before the client is used, so that configuration looked up under this variable comes
    // from the temporary folder and not from the user's own.
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    // Messages pile up over the whole run and are not cleared between tests: one that turns up in
    // an early test fails the later comparisons with an empty list as well.
    ulvane::SetMessageHandler([this](const QString& text) { m_messages << text; });
    QVERIFY(m_service.start({"--listen", "127.0.0.1:0", "--db", m_dir.filePath("demo.sqlite"),
                             "--demo", "--threads", "2"}));
    // The service listens on port 0, so its address is known only after the start.
    m_origin = m_service.origin();
    Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(m_origin);
    Globals::LogonDone = 0;
}

void tst_ClientVsServer::cleanupTestCase()
{
    // The handler captures `this` and must not outlive the test object.
    ulvane::SetMessageHandler({});
}

void tst_ClientVsServer::findNearLogsOnAndFindsTheDemoSite()
{
    // Nobody has logged on yet: LogonDone is 0 here and -1 afterwards, so the query has brought
    // about the logon by itself.
    const KelvoRecord site = Globals::FindNearLocation(34.0365f, -81.13267f);
    QCOMPARE(m_messages, QStringList{});
    QCOMPARE(Globals::LogonDone, int16_t(-1));
    QVERIFY(Globals::LogonUserID >= 1);
    QVERIFY(Globals::GuestPassword.size() >= 20);
    QVERIFY(site);
    QCOMPARE(site->ID(), int16_t(1));
    QCOMPARE(site->Title(), QStringLiteral("Old Mill Crossing"));
    QCOMPARE(site->Distance(), int16_t(250));
    QCOMPARE(site->DevKeys(), QStringLiteral("Level crossing"));
    QCOMPARE(site->ImageURL(), m_origin + "/pictures/old-mill-crossing.jpg");

    const KelvoRecord other = Globals::FindNearLocation(45.48465f, -122.8618f);
    QVERIFY(other);
    QCOMPARE(other->Title(), QStringLiteral("Cedar Hollow Bend"));
    // No site near is an empty record and no message, as the next line checks.
    QVERIFY(!Globals::FindNearLocation(0.0f, 0.0f));
    QCOMPARE(m_messages, QStringList{});
}

void tst_ClientVsServer::listHoldsTheDemoGroup()
{
    Globals::LoadLocationList();
    QCOMPARE(m_messages, QStringList{});
    QVERIFY(Globals::LocationList);
    QCOMPARE(Globals::LocationList->Count(), 12);
    QCOMPARE(Globals::LocationList->Item(1)->Title(), QStringLiteral("Old Mill Crossing"));
    // Items count from 1, so the last index is Count() itself.
    for (int i = 1; i <= Globals::LocationList->Count(); ++i) {
        const KelvoRecord r = Globals::LocationList->Item(i);
        QVERIFY(r->ID() >= 1);
        QVERIFY(r->ImageURL().startsWith(m_origin + "/pictures/"));
    }
}

void tst_ClientVsServer::passwordsTravelAsIssued()
{
    // Each guest a logon of its own (the service's rate allows a few more than these a minute):
    // every password stands in the URL as issued, and the service takes it.
    for (int i = 0; i < 12; ++i) {
        // Both are reset, so that EnsureLogon has to log on again and an id left from the round
        // before cannot pass the check.
        Globals::LogonDone = 0;
        Globals::LogonUserID = 0;
        Globals::EnsureLogon();
        QCOMPARE(m_messages, QStringList{});
        QVERIFY(Globals::LogonUserID >= 1);
        const QString password = Globals::GuestPassword;
        QCOMPARE(password.size(), 25);
        // Holds only if the password consists of unreserved characters: a '+' would come out as
        // "%2B" and differ.
        QCOMPARE(QUrl::toPercentEncoding(password), password.toLatin1());
        QVERIFY2(Globals::FindNearLocation(34.0365f, -81.13267f), qPrintable(password));
    }
}

void tst_ClientVsServer::stopsCleanlyOnSigterm()
{
    QCOMPARE(m_service.terminate(), 0);
}

QTEST_MAIN(tst_ClientVsServer)
#include "tst_clientvsserver.moc"
