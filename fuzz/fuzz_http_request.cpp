// Raw bytes from a client through the service's request handling: the reading and refusals
// every connection applies (kelvo::ReadRequest), then the router from the target to an answer,
// from the list a server loads out of a small site database in a scratch folder. Requests that keep
// the connection alive are followed by the next one in the same bytes, as a pipelining client would
// send them.

#include "server/Accounts.h"
#include "server/Handlers.h"
#include "server/HttpServer.h"
#include "server/LiveSites.h"
#include "server/Storage.h"
#include "server/Wire.h"

#include <pugixml.hpp>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The logged-on guest that the seeds use; its password holds the characters that need
// escaping in a query.
constexpr int GuestId = 1;
constexpr std::string_view GuestPassword = "fuzz&pass=%word#?";
constexpr int MaxRequestsPerInput = 8;

struct Fixture
{
    fs::path dir;
    std::unique_ptr<kelvo::Storage> db;
    std::unique_ptr<kelvo::LiveSites> live;
    std::unique_ptr<kelvo::SiteQueries> reader;
    std::unique_ptr<kelvo::Accounts> accounts;
    std::unique_ptr<kelvo::ServiceContext> context;
    std::int64_t clock = 1'000'000;
};

Fixture* g_fixture = nullptr;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "fuzz_http_request: %s\n", why.c_str());
    std::abort();
}

kelvo::Site site(std::int64_t key, int wireId, std::int64_t group, double lat, double lon,
                 std::string title, std::string image, std::string devKeys)
{
    kelvo::Site s;
    s.key = key;
    s.wireId = wireId;
    s.groupId = group;
    s.latitude = lat;
    s.longitude = lon;
    s.title = std::move(title);
    s.description = "a <listed> site & \"its\" description";
    s.imageName = std::move(image);
    s.devKeys = std::move(devKeys);
    return s;
}

void removeFixture()
{
    if (!g_fixture)
        return;
    g_fixture->reader.reset();
    g_fixture->live.reset();
    g_fixture->db.reset();
    std::error_code ec;
    fs::remove_all(g_fixture->dir, ec);
}

void setUp()
{
    static Fixture fixture;
    g_fixture = &fixture;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("cannot make a scratch folder");
    fixture.dir = pattern;
    std::atexit(removeFixture);

    fs::create_directory(fixture.dir / "pictures");
    std::ofstream(fixture.dir / "pictures" / "elm.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
    std::ofstream(fixture.dir / "pictures" / "oak.jpg", std::ios::binary) << "\xFF\xD8\xFF";

    const std::string dbPath = (fixture.dir / "sites.db").string();
    auto db = kelvo::OpenStorage(dbPath);
    if (!db)
        fail("database: " + db.Error());
    fixture.db = std::move(*db);
    const std::vector<kelvo::Site> sites = {
        site(1, 1, 1, 34.0365, -81.1327, "Elm", "elm.png", "school"),
        site(2, 2, 1, 34.0370, -81.1330, "Oak & Pine", "http://example.org/oak.jpg", ""),
        site(40000, 3, 1, 34.0400, -81.1300, "Far \xC3\xA9lm", "", "park"),
        site(4, 4, 2, 89.9999, 179.9999, "Pole", "oak.jpg", ""),
        site(5, 5, 2, -89.9999, -179.9999, "South", "missing.png", ""),
    };
    if (const auto stored = fixture.db->ReplaceSites(sites, {}); !stored)
        fail("sites: " + stored.Error());
    auto live = kelvo::LiveSites::Start(*fixture.db, [](const std::string&) {});
    if (!live)
        fail("site list: " + live.Error());
    fixture.live = std::move(*live);
    fixture.reader = fixture.live->Queries();

    if (sodium_init() < 0)
        fail("libsodium");
    kelvo::AccountRecord guest;
    guest.id = GuestId;
    guest.name = "guest" + std::to_string(GuestId);
    for (std::size_t i = 0; i < guest.salt.size(); ++i)
        guest.salt[i] = static_cast<unsigned char>(i * 7 + 1);
    // The stored form the accounts keep: a keyed BLAKE2b of the password with the salt.
    crypto_generichash(guest.hash.data(), guest.hash.size(),
                       reinterpret_cast<const unsigned char*>(GuestPassword.data()),
                       GuestPassword.size(), guest.salt.data(), guest.salt.size());
    guest.loggedOn = true;

    kelvo::AccountPolicy policy;
    // Each input runs one clock second after the last, and an account issued but not logged
    // on lives for that second only, so issued accounts never pile up across inputs; the seeds'
    // guest never expires.
    policy.idleSeconds = std::int64_t(1) << 50;
    policy.pendingSeconds = 0;
    policy.clock = [] { return g_fixture->clock; };
    fixture.accounts = std::make_unique<kelvo::LocalAccounts>(
        policy, nullptr, std::vector<kelvo::AccountRecord>{guest});
    // No limit on new guests, no proxy, and account writes in place: each input answered whole.
    fixture.context = std::unique_ptr<kelvo::ServiceContext>(
        new kelvo::ServiceContext{*fixture.accounts,
                                  (fixture.dir / "pictures").string(),
                                  "http://127.0.0.1:8765",
                                  nullptr,
                                  {},
                                  {}});
}

// An XML answer must parse, with the envelope as its root and a return code.
void checkXml(const std::string& body)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
    if (!parsed)
        fail(std::string("answer is not XML: ") + parsed.description() + "\n" + body);
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "kelvo" || !root.attribute("returncode"))
        fail("answer has no envelope:\n" + body);
}

// What a connection must have decided, whatever the bytes.
void checkOutcome(const kelvo::RequestOutcome& outcome, std::string_view bytes)
{
    if (outcome.consumed > bytes.size())
        fail("a request of " + std::to_string(outcome.consumed) + " bytes out of " +
             std::to_string(bytes.size()));
    switch (outcome.status) {
    case 0:
        if (outcome.consumed == 0)
            fail("a request routed from no bytes");
        if (outcome.target.size() > kelvo::MaxTargetBytes)
            fail("a target of " + std::to_string(outcome.target.size()) + " bytes routed");
        if (!outcome.version)
            fail("a request routed without its version");
        break;
    case 400:
    case 405:
    case 413:
    case 414:
    case 431:
        if (outcome.keepAlive)
            fail("a connection kept after refusing with " + std::to_string(outcome.status));
        break;
    default:
        fail("a refusal with status " + std::to_string(outcome.status));
    }
}

// What the server's connection does with one request to route.
void route(std::string_view target)
{
    kelvo::Reply reply = kelvo::Answer(*g_fixture->context, *g_fixture->reader, target);
    std::string body = std::move(reply.body);
    if (reply.stream) {
        for (int pieces = 0; reply.stream->Next(body); ++pieces)
            if (pieces > 1000)
                fail("a group answer that does not end");
    }
    static const bool show = std::getenv("KELVO_FUZZ_SHOW") != nullptr; // for writing seeds
    if (show)
        std::fprintf(stderr, "%u %.*s\n%s\n", reply.status, static_cast<int>(target.size()),
                     target.data(), body.substr(0, 400).c_str());
    if (reply.status < 100 || reply.status > 599)
        fail("status " + std::to_string(reply.status));
    if (reply.contentType.starts_with("text/xml"))
        checkXml(body);
    // The redacted form goes to the access log: no password value may survive it.
    // Every "password" there is checked, a repeated one too, decoded as the service decodes it.
    const std::string logged = kelvo::RedactTarget(target);
    const std::size_t q = logged.find('?');
    if (q == std::string::npos)
        return;
    const std::string_view query = std::string_view(logged).substr(q + 1);
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        const auto name = kelvo::PercentDecode(piece.substr(0, eq));
        const auto value = kelvo::PercentDecode(
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        if (name && value && *name == "password" && !value->empty() && *value != "***")
            fail("a password in the log line: " + logged);
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ++g_fixture->clock;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < MaxRequestsPerInput && !rest.empty(); ++n) {
        const auto outcome = kelvo::ReadRequest(rest);
        if (!outcome)
            return 0; // the bytes end inside a request: the connection closes unanswered
        checkOutcome(*outcome, rest);
        if (outcome->status != 0)
            return 0; // refused, and the connection closes after the refusal
        route(outcome->target);
        if (!outcome->keepAlive)
            return 0;
        rest.remove_prefix(outcome->consumed);
    }
    return 0;
}
