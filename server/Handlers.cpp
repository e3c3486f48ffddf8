#include "server/Handlers.h"

#include "server/Wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace kelvo {
namespace {

constexpr std::string_view MethodPrefix = "/KelvoLocationService/location.asmx/";
constexpr std::string_view PicturePrefix = "/pictures/";
constexpr std::string_view XmlType = "text/xml; charset=utf-8";
constexpr int GroupBatchRows = 512;
constexpr double MaxRadiusFeet = 52800.0;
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
    if (name.empty() || IsWebUrl(name))
        return AppendXmlEscaped(out, name);
    AppendXmlEscaped(out, context.publicOrigin);
    out += PicturePrefix;
    AppendPercentEncoded(out, name); // letters, digits, "-._~" and "%": nothing XML escapes
}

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
    bool duplicate = false;
    auto value = params.Value(name, &duplicate);
    if (!value)
        return Fail("missing parameter " + std::string(name));
    if (duplicate)
        return Fail("parameter " + std::string(name) + " given more than once");
    return std::move(*value);
}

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

// Every location request carries the guest's user id and password.
std::optional<Reply> CheckCredentials(const ServiceContext& context, const Query& params)
{
    bool dupId = false, dupPassword = false;
    const auto userId = params.Value("userid", &dupId);
    const auto password = params.Value("password", &dupPassword);
    if (!userId || !password)
        return Error(ReturnCode::NotLoggedOn, "not logged on: userid and password are required");
    if (dupId || dupPassword)
        return Error(ReturnCode::BadParameter, "userid or password given more than once");
    const auto id = StrictInt64(userId->View());
    if (!id)
        return Error(ReturnCode::BadParameter, "parameter userid is not an integer");
    const auto checked = context.accounts.Check(*id, password->View());
    if (!checked)
        return Error(ReturnCode::InternalError, "internal error");
    if (!*checked) {
        return Error(ReturnCode::NotLoggedOn,
                     "not logged on: unknown or expired user id, or wrong password");
    }
    return std::nullopt;
}

// `answer` run where the context writes account data; the reply follows once it has run.
template <typename F> Reply AfterWrite(const ServiceContext& context, F answer)
{
    if (!context.writeLater)
        return answer();
    Reply reply;
    reply.later = [&context, answer](std::function<void(Reply)> done) {
        context.writeLater([answer, done] {
            Reply r;
            try {
                r = answer();
            } catch (const std::exception&) {
                r = Error(ReturnCode::InternalError, "internal error");
            }
            done(std::move(r));
        });
    };
    return reply;
}

Reply IssueGuest(const ServiceContext& context)
{
    const auto issued = context.accounts.Issue();
    if (!issued)
        return Error(ReturnCode::InternalError, "internal error");
    if (!*issued)
        return Error(ReturnCode::NoAccountFree, "no guest account free: every user id is in use");
    std::string content = "<account>";
    AppendElement(content, "id", (*issued)->name);
    AppendElement(content, "password", (*issued)->password);
    content += "</account>";
    return Ok(content);
}

// What a method's handler is given.
struct Call
{
    const ServiceContext& context;
    SiteQueries& reader;
    const Query& params;
    const RequestClient& client;
};

Reply GetGuestAccount(const Call& call)
{
    const ServiceContext& context = call.context;
    if (context.guestRate &&
        !context.guestRate->Take(
            ClientAddress(call.client.peer, call.client.forwardedFor, context.trustedProxies)))
        return Error(ReturnCode::NoAccountFree,
                     "too many new guest accounts from this address: try again in a minute");
    return AfterWrite(context, [&context] { return IssueGuest(context); });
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
    return AfterWrite(context, [&context, name = std::string(name->View()),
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

Reply FindNear(const Call& call)
{
    const Query& params = call.params;
    if (auto refused = CheckCredentials(call.context, params))
        return std::move(*refused);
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
    call.reader.VisitNear(
        *lat, *lon, *feet, *group,
        [&body, &context = call.context](const SiteIndex::View& site, std::int64_t distanceFeet) {
            AppendLocation(body, context, site, &distanceFeet);
        });
    body += "</locations>";
    AppendEnvelopeTail(body);
    return Xml(ReturnCode::Ok, std::move(body));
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

Reply GetLocationsByGroup(const Call& call)
{
    if (auto refused = CheckCredentials(call.context, call.params))
        return std::move(*refused);
    const auto group = GroupIn(call.params);
    if (!group)
        return Error(ReturnCode::BadParameter, group.Error());
    Reply r = Xml(ReturnCode::Ok, {});
    r.stream = std::make_unique<GroupStream>(call.context, call.reader.List(), *group);
    return r;
}

// Every method once: its name, which is the path after MethodPrefix and its label in the
// metrics, and its handler.
struct Route
{
    std::string_view name;
    Reply (*handler)(const Call& call);
};

constexpr Route Methods[] = {
    {"GetGuestAccount", GetGuestAccount},
    {"logon", Logon},
    {"GetLocationsByGroup", GetLocationsByGroup},
    {"FindNear", FindNear},
};

// The labels of what is not a method.
constexpr std::string_view UnknownLabel = "unknown";
constexpr std::string_view AboutLabel = "about";
constexpr std::string_view PictureLabel = "picture";
constexpr std::string_view HealthLabel = "health";
constexpr std::string_view OtherLabel = "other";

Reply Picture(const ServiceContext& context, std::string_view encodedName)
{
    // Decoded first, so that "%2e%2e", "%2f" and "%00" meet the same check as their plain forms.
    const auto name = PercentDecode(encodedName, false);
    if (!name || !IsSafePictureName(*name) || name->find('\0') != std::string::npos)
        return Status(404, "not found");
    const std::string path = context.picturesDir + "/" + *name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Status(404, "not found");
    struct stat st
    {
    };
    Reply r;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > MaxPictureBytes) {
        ::close(fd);
        return Status(404, "not found");
    }
    r.body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < r.body.size()) {
        const ssize_t n = ::read(fd, r.body.data() + got, r.body.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != r.body.size())
        return Status(500, "cannot read the picture");
    const auto dot = name->rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name->substr(dot + 1);
    r.contentType = ext == "png"                      ? "image/png"
                    : (ext == "jpg" || ext == "jpeg") ? "image/jpeg"
                    : ext == "gif"                    ? "image/gif"
                                                      : "application/octet-stream";
    return r;
}

// `reply` labelled `method`, and so is the answer it waits for when it waits (AfterWrite).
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
        return Labelled(route->name, route->handler(Call{context, reader, *params, client}));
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
    return Labelled(OtherLabel, Status(404, "not found"));
}

std::vector<std::string_view> AnswerMethods()
{
    std::vector<std::string_view> labels;
    for (const Route& route : Methods)
        labels.push_back(route.name);
    labels.insert(labels.end(), {UnknownLabel, AboutLabel, PictureLabel, HealthLabel, OtherLabel});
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
