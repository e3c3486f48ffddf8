#include "server/Handlers.h"

#include "server/Readiness.h"

#include "server/Wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <limits>

namespace kelvo {
namespace {

constexpr std::string_view MethodPrefix = "/KelvoLocationService/location.asmx/";
constexpr std::string_view PicturePrefix = "/pictures/";
constexpr std::string_view XmlType = "text/xml; charset=utf-8";
constexpr int GroupBatchRows = 512;
constexpr double MaxRadiusFeet = 52800.0;
constexpr double FeetPerMile = 5280.0;
// An area answer: a client's offline cache around its position.
constexpr double MaxAreaMiles = 50.0;
constexpr std::size_t MaxAreaSites = 100000;
constexpr std::size_t AreaBatchSites = 512;
// Room for a FindNear answer of a site or two (most have one or none), written without
// growing; under 1 KiB it comes from the allocator's per-thread cache.
constexpr std::size_t NearAnswerBytes = 1000;

constexpr std::string_view AboutPage = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Ulvane</title></head>
<body>
<h1>Ulvane</h1>
<p>Ulvane watches the position that a GPS receiver reports and warns when a listed site is
within 1000 feet: it shows the site, plays a sound and shows the site's picture.</p>
<p>This page, the site list and the pictures are served by kelvo-service, the reference
location service that comes with Ulvane.</p>
</body>
</html>
)html";

// A <kelvo> answer: `body` is the envelope of `code`.
Reply Xml(ReturnCode code, std::string body)
{
    Reply r;
    r.returnCode = code;
    r.contentType = XmlType;
    r.body = std::move(body);
    r.noStore = true;
    return r;
}

Reply Ok(std::string_view content)
{
    return Xml(ReturnCode::Ok, Envelope(ReturnCode::Ok, content));
}

Reply Error(ReturnCode code, std::string_view message)
{
    return Xml(code, ErrorEnvelope(code, message));
}

Reply Status(unsigned status, std::string_view text)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::string(text) + "\n";
    return r;
}

// The picture as answers name it: a web URL as it is, a file name as a URL of this server's.
void AppendImageUrl(std::string& out, const ServiceContext& context, std::string_view name)
{
    // An empty name is caught here too, so that a site without a picture gets an empty element and
    // not a link to the bare picture directory.
    if (name.empty() || IsWebUrl(name))
        return AppendXmlEscaped(out, name);
    AppendXmlEscaped(out, context.publicOrigin);
    out += PicturePrefix;
    AppendPercentEncoded(out, name); // letters, digits, "-._~" and "%": nothing XML escapes
}

// Escapes the text but writes the name as it is, so the name must be a valid tag name, as the
// literals passed in this file are.
void AppendElement(std::string& out, std::string_view name, std::string_view text)
{
    out += '<';
    out += name;
    out += '>';
    AppendXmlEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

// Numbers and the image URL are written in place: neither needs an escape.
void AppendLocation(std::string& out, const ServiceContext& context, const SiteIndex::View& site,
                    const std::int64_t* distanceFeet)
{
    out += "<location><id>";
    AppendInt(out, site.wireId);
    out += "</id><latitude>";
    AppendDouble(out, site.latitude);
    out += "</latitude><longitude>";
    AppendDouble(out, site.longitude);
    out += "</longitude>";
    AppendElement(out, "description", site.description);
    AppendElement(out, "title", site.title);
    out += "<imagename>";
    AppendImageUrl(out, context, site.imageName);
    out += "</imagename>";
    // FindNear passes a distance and GroupStream passes null, so a group listing has neither the
    // distance nor the devkeys element.
    if (distanceFeet) {
        out += "<distance>";
        AppendInt(out, *distanceFeet);
        out += "</distance>";
        AppendElement(out, "devkeys", site.devKeys);
    }
    out += "</location>";
}

// A parameter that must be there once; the failure is the answer's message.
Result<ParameterText> Required(const Query& params, std::string_view name)
{
    // Absence is tested before repetition, and the flag is filled in by the same Value call. A
    // repeated parameter is refused rather than settled by picking one of its values.
    bool duplicate = false;
    auto value = params.Value(name, &duplicate);
    if (!value)
        return Fail("missing parameter " + std::string(name));
    if (duplicate)
        return Fail("parameter " + std::string(name) + " given more than once");
    return std::move(*value);
}

// Both bounds are inclusive: with -90 and 90, a latitude of 90 passes and 90.5 fails. The failure
// text names the parameter and its range and is sent to the client as it stands.
Result<double> NumberIn(const Query& params, std::string_view name, double low, double high)
{
    const auto text = Required(params, name);
    if (!text)
        return text.Failed();
    const auto value = StrictDouble(text->View());
    if (!value || *value < low || *value > high)
        return Fail("parameter " + std::string(name) + " is not a number in " + DoubleText(low) +
                    ".." + DoubleText(high));
    return *value;
}

Result<std::int64_t> GroupIn(const Query& params)
{
    const auto text = Required(params, "groupid");
    if (!text)
        return text.Failed();
    const auto value = StrictInt64(text->View());
    if (!value)
        return Fail("parameter groupid is not an integer");
    return *value;
}

// A method answered on the account thread that waited longer than this for its turn is
// answered "internal error" there and then: the client would rather have that than wait on.
constexpr auto AccountWaitBound = std::chrono::seconds(2);

Reply NotLoggedOn()
{
    return Error(ReturnCode::NotLoggedOn,
                 "not logged on: unknown or expired user id, or wrong password");
}

// The user id and password every location request carries, or the answer that refuses them.
std::optional<Reply> ReadCredentials(const Query& params, std::int64_t& id,
                                     std::optional<ParameterText>& password)
{
    bool dupId = false, dupPassword = false;
    const auto userId = params.Value("userid", &dupId);
    password = params.Value("password", &dupPassword);
    if (!userId || !password)
        return Error(ReturnCode::NotLoggedOn, "not logged on: userid and password are required");
    if (dupId || dupPassword)
        return Error(ReturnCode::BadParameter, "userid or password given more than once");
    const auto value = StrictInt64(userId->View());
    if (!value)
        return Error(ReturnCode::BadParameter, "parameter userid is not an integer");
    id = *value;
    return std::nullopt;
}

// `answer` run on the account thread, where the accounts may wait on their database (writes,
// look-ups), so that no request waits on another's; the reply follows once it has run. In place
// when the context has no such thread; "internal error" at once when its queue is full.
template <typename F> Reply OnAccountThread(const ServiceContext& context, F answer)
{
    if (!context.accountLater)
        return answer();
    Reply reply;
    reply.later = [&context, answer](const std::function<void(Reply)>& done) {
        const bool queued = context.accountLater([answer, done] {
            Reply r;
            try {
                r = answer();
            } catch (const std::exception&) {
                r = Error(ReturnCode::InternalError, "internal error");
            }
            done(std::move(r));
        });
        if (!queued)
            done(Error(ReturnCode::InternalError,
                       "internal error: too many account calls waiting, try again"));
    };
    return reply;
}

// The sites of a list held for an answer made on the account thread, where no server thread's
// queries may be used.
class HeldList final : public SiteQueries
{
public:
    explicit HeldList(VersionedList held) : m_held(std::move(held)), m_list(m_held.list) {}

    void VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                   const NearVisitor& visit) override
    {
        m_list->FindNearHits(lat, lon, feet, groupId, m_hits);
        for (const SiteIndex::Hit& hit : m_hits)
            visit(m_list->ViewAt(hit.site), hit.distanceFeet);
    }
    std::shared_ptr<const SiteIndex> List() override { return m_list; }
    VersionedList Versioned() override { return m_held; }

private:
    VersionedList m_held;
    std::shared_ptr<const SiteIndex> m_list;
    std::vector<SiteIndex::Hit> m_hits;
};

// A location method's answer once its credentials have passed.
using LocatedAnswer = Reply (*)(const ServiceContext& context, SiteQueries& reader,
                                const Query& params);

Reply IssueGuest(const ServiceContext& context, const std::string& holder)
{
    const auto issued = context.accounts.Issue(holder);
    if (!issued)
        return Error(ReturnCode::InternalError, "internal error");
    if (!issued->account) {
        Reply refused;
        switch (issued->refused) {
        case GuestRefusal::Held:
            refused = Error(ReturnCode::NoAccountFree,
                            "too many guest accounts in use from this address: try again later");
            refused.guestLimit = GuestLimitLabels[3];
            break;
        case GuestRefusal::Total:
            refused = Error(ReturnCode::NoAccountFree,
                            "too many new guest accounts for now: try again in a minute");
            refused.guestLimit = GuestLimitLabels[2];
            break;
        default:
            refused =
                Error(ReturnCode::NoAccountFree, "no guest account free: every user id is in use");
        }
        return refused;
    }
    std::string content = "<account>";
    AppendElement(content, "id", issued->account->name);
    AppendElement(content, "password", issued->account->password);
    content += "</account>";
    return Ok(content);
}

// What a method's handler is given.
struct Call
{
    const ServiceContext& context;
    SiteQueries& reader;
    const Query& params;
    std::string_view query; // the text `params` reads
    const RequestClient& client;
};

// A location method: its credentials checked from memory when they can be, else on the account
// thread, which then answers from the list as it stood at the request.
Reply Located(const Call& call, LocatedAnswer answer)
{
    const ServiceContext& context = call.context;
    std::int64_t id = 0;
    std::optional<ParameterText> password;
    if (auto refused = ReadCredentials(call.params, id, password))
        return std::move(*refused);
    const QuickCheck quick = context.accounts.CheckQuickly(id, password->View());
    if (quick.verdict == QuickCheck::Verdict::Refuse)
        return NotLoggedOn();
    if (quick.verdict == QuickCheck::Verdict::Pass) {
        if (quick.storeUse) {
            // Not waited for; one that cannot be queued is asked for again at a later use.
            if (!context.accountLater)
                context.accounts.StoreUse(id);
            else
                (void)context.accountLater([&context, id] { context.accounts.StoreUse(id); });
        }
        return answer(context, call.reader, call.params);
    }
    return OnAccountThread(context, [&context, answer, list = call.reader.Versioned(),
                                     query = std::string(call.query),
                                     posted = std::chrono::steady_clock::now()] {
        if (std::chrono::steady_clock::now() - posted > AccountWaitBound)
            return Error(ReturnCode::InternalError,
                         "internal error: the accounts' database is slow to answer");
        // Read as before, from a copy of the text that outlives the request.
        const auto params = Query::Parse(query);
        std::int64_t userId = 0;
        std::optional<ParameterText> secret;
        if (!params || ReadCredentials(*params, userId, secret))
            return Error(ReturnCode::InternalError, "internal error");
        const auto checked = context.accounts.Check(userId, secret->View());
        if (!checked)
            return Error(ReturnCode::InternalError, "internal error");
        if (!*checked)
            return NotLoggedOn();
        HeldList reader(list);
        return answer(context, reader, *params);
    });
}

Reply GetGuestAccount(const Call& call)
{
    const ServiceContext& context = call.context;
    std::string holder = GuestHolder(
        ClientAddress(call.client.peer, call.client.forwardedFor, context.trustedProxies));
    if (context.guestRate && !context.guestRate->Take(holder)) {
        Reply refused = Error(ReturnCode::NoAccountFree,
                              "too many new guest accounts from this address: try again in a "
                              "minute");
        refused.guestLimit = RateLimitLabel(holder);
        return refused;
    }
    return OnAccountThread(
        context, [&context, holder = std::move(holder)] { return IssueGuest(context, holder); });
}

Reply Logon(const Call& call)
{
    const auto name = Required(call.params, "username");
    if (!name)
        return Error(ReturnCode::BadParameter, name.Error());
    const auto password = Required(call.params, "password");
    if (!password)
        return Error(ReturnCode::BadParameter, password.Error());
    // The first logon is saved; it may run after the query's text is gone.
    const ServiceContext& context = call.context;
    return OnAccountThread(context, [&context, name = std::string(name->View()),
                                     password = std::string(password->View())] {
        const auto id = context.accounts.Logon(name, password);
        if (!id)
            return Error(ReturnCode::InternalError, "internal error");
        if (!*id)
            return Error(ReturnCode::NotLoggedOn,
                         "logon refused: unknown or expired account, or wrong password");
        return Ok("<user id=\"" + IntText(**id) + "\"/>");
    });
}

Reply NearAnswer(const ServiceContext& context, SiteQueries& reader, const Query& params)
{
    const auto lat = NumberIn(params, "latitude", -90.0, 90.0);
    if (!lat)
        return Error(ReturnCode::BadParameter, lat.Error());
    const auto lon = NumberIn(params, "longitude", -180.0, 180.0);
    if (!lon)
        return Error(ReturnCode::BadParameter, lon.Error());
    const auto feet = NumberIn(params, "feet", 1.0, MaxRadiusFeet);
    if (!feet)
        return Error(ReturnCode::BadParameter, feet.Error());
    const auto group = GroupIn(params);
    if (!group)
        return Error(ReturnCode::BadParameter, group.Error());
    // The answer is written where it is sent from: the sites lent by the queries, no copy of
    // the content to put the envelope around it.
    std::string body;
    body.reserve(NearAnswerBytes);
    AppendEnvelopeHead(body, ReturnCode::Ok);
    body += "<locations>";
    reader.VisitNear(*lat, *lon, *feet, *group,
                     [&body, &context](const SiteIndex::View& site, std::int64_t distanceFeet) {
                         AppendLocation(body, context, site, &distanceFeet);
                     });
    body += "</locations>";
    AppendEnvelopeTail(body);
    return Xml(ReturnCode::Ok, std::move(body));
}

// One site of an area answer: a list element with the kind of site, and the site list's own id,
// which orders sites at the same distance in a near answer (so a client can answer as FindNear
// does from its copy).
void AppendAreaLocation(std::string& out, const ServiceContext& context,
                        const SiteIndex::View& site)
{
    AppendLocation(out, context, site, nullptr);
    out.resize(out.size() - std::string_view("</location>").size());
    AppendElement(out, "devkeys", site.devKeys);
    out += "<key>";
    AppendInt(out, site.key);
    out += "</key></location>";
}

// The area's sites nearest first, a batch per piece, from the list the answer began with; the
// hits are the places of the sites in it, nothing of their texts is copied.
class AreaStream final : public BodySource
{
public:
    AreaStream(const ServiceContext& context, SiteQueries::VersionedList list,
               std::vector<SiteIndex::Hit> hits, std::size_t inArea)
        : m_context(context), m_list(std::move(list)), m_hits(std::move(hits)), m_inArea(inArea)
    {
    }

    bool Next(std::string& out) override
    {
        if (m_done)
            return false;
        if (!m_begun) {
            AppendEnvelopeHead(out, ReturnCode::Ok);
            out += "<version>";
            AppendInt(out, m_list.version);
            out += "</version><locations>";
            m_begun = true;
        }
        const std::size_t end = std::min(m_hits.size(), m_next + AreaBatchSites);
        for (; m_next < end; ++m_next)
            AppendAreaLocation(out, m_context, m_list.list->ViewAt(m_hits[m_next].site));
        if (m_next == m_hits.size()) {
            out += "</locations>";
            if (m_inArea > m_hits.size()) {
                // The mark says how many sites the area holds; the answer has the nearest.
                out += "<cut>";
                AppendInt(out, static_cast<std::int64_t>(m_inArea));
                out += "</cut>";
            }
            AppendEnvelopeTail(out);
            m_done = true;
        }
        return true;
    }

private:
    const ServiceContext& m_context;
    SiteQueries::VersionedList m_list;
    std::vector<SiteIndex::Hit> m_hits;
    std::size_t m_inArea;
    std::size_t m_next = 0;
    bool m_begun = false;
    bool m_done = false;
};

Reply AreaAnswer(const ServiceContext& context, SiteQueries& reader, const Query& params)
{
    const auto lat = NumberIn(params, "latitude", -90.0, 90.0);
    if (!lat)
        return Error(ReturnCode::BadParameter, lat.Error());
    const auto lon = NumberIn(params, "longitude", -180.0, 180.0);
    if (!lon)
        return Error(ReturnCode::BadParameter, lon.Error());
    const auto miles = NumberIn(params, "miles", 0.0, MaxAreaMiles);
    if (!miles)
        return Error(ReturnCode::BadParameter, miles.Error());
    if (!(*miles > 0.0))
        return Error(ReturnCode::BadParameter, "parameter miles must be more than 0");
    const auto group = GroupIn(params);
    if (!group)
        return Error(ReturnCode::BadParameter, group.Error());
    SiteQueries::VersionedList list = reader.Versioned();
    // The near rule over the area: farthest first, ties by key; turned round, nearest first.
    std::vector<SiteIndex::Hit> hits;
    list.list->FindNearHits(*lat, *lon, *miles * FeetPerMile, *group, hits);
    const std::size_t inArea = hits.size();
    if (hits.size() > MaxAreaSites)
        hits.erase(hits.begin(), hits.end() - static_cast<std::ptrdiff_t>(MaxAreaSites));
    std::reverse(hits.begin(), hits.end());
    Reply r = Xml(ReturnCode::Ok, {});
    r.stream = std::make_unique<AreaStream>(context, std::move(list), std::move(hits), inArea);
    return r;
}

Reply GetLocationsInArea(const Call& call)
{
    return Located(call, AreaAnswer);
}

// Pages through the group by key, a batch per piece, so that a slow client never makes the
// server hold the whole answer. Every page comes from the list the answer began with, so that
// an import meanwhile never mixes two lists in one answer.
class GroupStream final : public BodySource
{
public:
    GroupStream(const ServiceContext& context, std::shared_ptr<const SiteIndex> list,
                std::int64_t group)
        : m_context(context), m_list(std::move(list)), m_group(group)
    {
    }

    bool Next(std::string& out) override
    {
        if (m_done)
            return false;
        if (!m_begun) {
            AppendEnvelopeHead(out, ReturnCode::Ok);
            out += "<locations>";
            m_begun = true;
        }
        const auto batch = m_list->GroupBatch(m_group, m_after, GroupBatchRows);
        for (const Site& site : batch)
            AppendLocation(out, m_context, ViewOf(site), nullptr);
        if (!batch.empty())
            m_after = batch.back().key;
        if (static_cast<int>(batch.size()) < GroupBatchRows) {
            out += "</locations>";
            AppendEnvelopeTail(out);
            m_done = true;
        }
        return true;
    }

private:
    const ServiceContext& m_context;
    std::shared_ptr<const SiteIndex> m_list;
    std::int64_t m_group;
    std::int64_t m_after = std::numeric_limits<std::int64_t>::min();
    bool m_begun = false;
    bool m_done = false;
};

Reply FindNear(const Call& call)
{
    return Located(call, NearAnswer);
}

Reply GroupAnswer(const ServiceContext& context, SiteQueries& reader, const Query& params)
{
    const auto group = GroupIn(params);
    if (!group)
        return Error(ReturnCode::BadParameter, group.Error());
    Reply r = Xml(ReturnCode::Ok, {});
    r.stream = std::make_unique<GroupStream>(context, reader.List(), *group);
    return r;
}

Reply GetLocationsByGroup(const Call& call)
{
    return Located(call, GroupAnswer);
}

// Every method once: its name, which is the path after MethodPrefix and its label in the
// metrics, and its handler.
struct Route
{
    std::string_view name;
    Reply (*handler)(const Call& call);
};

constexpr Route Methods[] = {
    {"GetGuestAccount", GetGuestAccount},         {"logon", Logon},
    {"GetLocationsByGroup", GetLocationsByGroup}, {"FindNear", FindNear},
    {"GetLocationsInArea", GetLocationsInArea},
};

// The labels of what is not a method.
constexpr std::string_view UnknownLabel = "unknown";
constexpr std::string_view AboutLabel = "about";
constexpr std::string_view PictureLabel = "picture";
constexpr std::string_view HealthLabel = "health";
constexpr std::string_view ReadyLabel = "ready";
constexpr std::string_view OtherLabel = "other";

Reply Picture(const ServiceContext& context, std::string_view encodedName)
{
    // Decoded first, so that "%2e%2e", "%2f" and "%00" meet the same check as their plain forms.
    const auto name = PercentDecode(encodedName, false);
    // The NUL test matters because c_str() below ends at the first one: a name with a NUL in it
    // would be checked in full but opened cut short.
    if (!name || !IsSafePictureName(*name) || name->find('\0') != std::string::npos)
        return Status(404, "not found");
    const std::string path = context.picturesDir + "/" + *name;
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so a link placed in
    // the directory does not lead to a file elsewhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Status(404, "not found");
    struct stat st
    {
    };
    Reply r;
    // Checks the opened descriptor, not the path, so the verdict holds for the very file that is
    // read next. A directory can be opened read-only as well, hence the test for a regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > MaxPictureBytes) {
        ::close(fd);
        return Status(404, "not found");
    }
    r.body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may return less than was asked for, so it is repeated until the size seen by fstat is
    // reached. A file that shrank meanwhile ends the loop early and gives the 500 below; one that
    // grew is sent up to the old size.
    while (got < r.body.size()) {
        const ssize_t n = ::read(fd, r.body.data() + got, r.body.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != r.body.size())
        return Status(500, "cannot read the picture");
    // The text after the last dot decides, and case counts: "a.b.png" is image/png, while "a.PNG"
    // and a name without a dot go out as application/octet-stream.
    const auto dot = name->rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name->substr(dot + 1);
    r.contentType = ext == "png"                      ? "image/png"
                    : (ext == "jpg" || ext == "jpeg") ? "image/jpeg"
                    : ext == "gif"                    ? "image/gif"
                                                      : "application/octet-stream";
    return r;
}

// 200 while the instance should be given traffic, else 503 and why, without the database's own
// words (the check is public).
Reply Ready(const Readiness* readiness)
{
    const auto now = std::chrono::steady_clock::now();
    Reply r = !readiness || readiness->Ready(now) ? Status(200, "ready")
              : readiness->IsStopping()           ? Status(503, "not ready: stopping")
              : !readiness->DatabaseUp(now) ? Status(503, "not ready: the database does not answer")
                                            : Status(503, "not ready: the site list is not loaded");
    r.noStore = true;
    return r;
}

// `reply` labelled `method`, and so is the answer it waits for when it waits (OnAccountThread).
Reply Labelled(std::string_view method, Reply reply)
{
    reply.method = method;
    if (reply.later)
        reply.later = [method, later = std::move(reply.later)](std::function<void(Reply)> done) {
            later([method, done = std::move(done)](Reply answer) {
                answer.method = method;
                done(std::move(answer));
            });
        };
    return reply;
}

} // namespace

Reply Answer(const ServiceContext& context, SiteQueries& reader, std::string_view target,
             const RequestClient& client)
{
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (path.starts_with(MethodPrefix)) {
        const std::string_view name = path.substr(MethodPrefix.size());
        const auto route = std::find_if(std::begin(Methods), std::end(Methods),
                                        [name](const Route& r) { return r.name == name; });
        if (route == std::end(Methods))
            return Labelled(UnknownLabel, Error(ReturnCode::UnknownMethod, "unknown method"));
        const auto params = Query::Parse(query);
        if (!params)
            return Labelled(route->name,
                            Error(ReturnCode::BadParameter,
                                  "malformed query: a % is not followed by two hex digits"));
        return Labelled(route->name, route->handler(Call{context, reader, *params, query, client}));
    }
    if (path == "/menu/Ulvane.aspx") {
        Reply r;
        r.method = AboutLabel;
        r.contentType = "text/html; charset=utf-8";
        r.body = std::string(AboutPage);
        return r;
    }
    if (path.starts_with(PicturePrefix))
        return Labelled(PictureLabel, Picture(context, path.substr(PicturePrefix.size())));
    if (path == "/health")
        return Labelled(HealthLabel, Status(200, "ok"));
    if (path == "/ready")
        return Labelled(ReadyLabel, Ready(context.readiness));
    return Labelled(OtherLabel, Status(404, "not found"));
}

std::vector<std::string_view> AnswerMethods()
{
    std::vector<std::string_view> labels;
    for (const Route& route : Methods)
        labels.push_back(route.name);
    labels.insert(labels.end(),
                  {UnknownLabel, AboutLabel, PictureLabel, HealthLabel, ReadyLabel, OtherLabel});
    return labels;
}

std::string_view GuestAccountMethod()
{
    for (const Route& route : Methods)
        if (route.handler == GetGuestAccount)
            return route.name;
    return {};
}

} // namespace kelvo
