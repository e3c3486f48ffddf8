/*
 * Turns the target of a GET request into a Reply: Answer splits it at the first '?', matches the
 * path and passes the request to a method's handler, the picture reader or a fixed text. The
 * location handlers check credentials first, parameters next, and report failure as an XML
 * envelope with a ReturnCode, leaving the HTTP status at Reply's default. Account work goes
 * through AfterWrite, so its Reply may carry just a `later` callback for the caller to run. A
 * group listing is a stream, read after the handler has returned. Both keep a reference to the
 * ServiceContext, which has to outlive them.
 */
#include "server/Handlers.h"

#include "server/Wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>

namespace kelvo {
namespace {

constexpr std::string_view MethodPrefix = "/KelvoLocationService/location.asmx/";
// Serves both directions: AppendImageUrl writes it into answers and Answer matches it in requests,
// so the links sent out lead back to Picture.
constexpr std::string_view PicturePrefix = "/pictures/";
constexpr std::string_view XmlType = "text/xml; charset=utf-8";
// Also the end test of GroupStream: a batch with fewer rows than this is taken as the last one, so
// the limit passed to GroupBatch and the number compared with must stay the same.
constexpr int GroupBatchRows = 512;
// Inclusive upper bound of the "feet" parameter: 52800 is accepted, 52801 is refused.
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

// Marks the answer noStore, errors included, because these bodies can hold a guest's password or
// depend on whose credentials were sent. The HTTP layer turns the flag into a Cache-Control
// header.
Reply Xml(std::string body)
{
    Reply r;
    r.contentType = XmlType;
    r.body = std::move(body);
    r.noStore = true;
    return r;
}

Reply Error(ReturnCode code, std::string_view message)
{
    return Xml(ErrorEnvelope(code, message));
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

// Every location request carries the guest's user id and password.
std::optional<Reply> CheckCredentials(const ServiceContext& context, const Query& params)
{
    // Returns nothing when the guest may go on, otherwise the finished refusal. Missing
    // credentials count as not logged on, while repeated ones or an id that is no integer count as
    // a bad parameter.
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
    // Two levels of result: the outer one fails when the check could not be carried out, the inner
    // one is the verdict. Testing just the outer one would let a wrong password through.
    const auto checked = context.accounts.Check(*id, password->View());
    if (!checked)
        return Error(ReturnCode::InternalError, "internal error");
    // One message for the three causes, so the answer does not tell which of them applied.
    if (!*checked) {
        return Error(ReturnCode::NotLoggedOn,
                     "not logged on: unknown or expired user id, or wrong password");
    }
    return std::nullopt;
}

// `answer` run where the context writes account data; the reply follows once it has run.
template <typename F> Reply AfterWrite(const ServiceContext& context, F answer)
{
    // Run in place, an exception from `answer` passes up to the caller. On the deferred path there
    // is no such caller, hence the catch below.
    if (!context.writeLater)
        return answer();
    Reply reply;
    // `answer` is captured by value because this function has returned by the time the callback
    // runs. It ends up inside a std::function, so whatever it captures must be copyable.
    reply.later = [&context, answer](std::function<void(Reply)> done) {
        context.writeLater([answer, done] {
            Reply r;
            // Without the catch an exception would skip `done`, and the client would get no
            // answer. The call to `done` stands after the block, so it is made once on either
            // path.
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
    // The outer result fails on an internal error; an empty inner one means that no user id is
    // left to hand out.
    const auto issued = context.accounts.Issue();
    if (!issued)
        return Error(ReturnCode::InternalError, "internal error");
    if (!*issued)
        return Error(ReturnCode::NoAccountFree, "no guest account free: every user id is in use");
    std::string content = "<account>";
    AppendElement(content, "id", (*issued)->name);
    AppendElement(content, "password", (*issued)->password);
    content += "</account>";
    return Xml(Envelope(ReturnCode::Ok, content));
}

Reply GetGuestAccount(const ServiceContext& context, const RequestClient& client)
{
    // Asked before AfterWrite, so a refused client causes no account write. The address comes from
    // ClientAddress, which weighs the peer against the forwarded header and the trusted proxies.
    if (context.guestRate && !context.guestRate->Take(ClientAddress(
                                 client.peer, client.forwardedFor, context.trustedProxies)))
        return Error(ReturnCode::NoAccountFree,
                     "too many new guest accounts from this address: try again in a minute");
    return AfterWrite(context, [&context] { return IssueGuest(context); });
}

// The parameters are checked before anything is deferred, so an incomplete logon is answered at
// once and does not occupy the context that writes account data.
Reply Logon(const ServiceContext& context, const Query& params)
{
    const auto name = Required(params, "username");
    if (!name)
        return Error(ReturnCode::BadParameter, name.Error());
    const auto password = Required(params, "password");
    if (!password)
        return Error(ReturnCode::BadParameter, password.Error());
    // The first logon is saved; it may run after the query's text is gone.
    return AfterWrite(context, [&context, name = std::string(name->View()),
                                password = std::string(password->View())] {
        const auto id = context.accounts.Logon(name, password);
        if (!id)
            return Error(ReturnCode::InternalError, "internal error");
        if (!*id)
            return Error(ReturnCode::NotLoggedOn,
                         "logon refused: unknown or expired account, or wrong password");
        return Xml(Envelope(ReturnCode::Ok, "<user id=\"" + IntText(**id) + "\"/>"));
    });
}

// The first check that fails decides the answer, in the order credentials, latitude, longitude,
// feet, groupid.
Reply FindNear(const ServiceContext& context, SiteQueries& reader, const Query& params)
{
    if (auto refused = CheckCredentials(context, params))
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
    const auto visited =
        reader.VisitNear(*lat, *lon, *feet, *group,
                         [&body, &context](const SiteIndex::View& site, std::int64_t distanceFeet) {
                             AppendLocation(body, context, site, &distanceFeet);
                         });
    // The body may hold some sites by now. It is still a local string, so it can be dropped and a
    // complete error envelope returned in its place.
    if (!visited)
        return Error(ReturnCode::InternalError, "internal error");
    body += "</locations>";
    AppendEnvelopeTail(body);
    return Xml(std::move(body));
}

// Pages through the group by key, a batch per piece, so a huge group never sits in memory whole
// and no read transaction stays open while a slow client takes its time. Queries that can keep
// to one list (Pinned) do, so that an import meanwhile never mixes two lists in one answer.
class GroupStream final : public BodySource
{
public:
    // m_reader is bound to the pinned queries if there are any, which works because m_pinned is
    // declared, and so initialised, before it. Without pinned queries, the caller's reader must
    // outlive the stream.
    GroupStream(const ServiceContext& context, SiteQueries& reader, std::int64_t group,
                std::string head)
        : m_context(context), m_pinned(reader.Pinned()), m_reader(m_pinned ? *m_pinned : reader),
          m_group(group), m_head(std::move(head))
    {
    }

    // Returns true after adding text, false once the end was written earlier, or the failure of a
    // batch. 1100 sites take batches of 512, 512 and 76; the third call closes the document and a
    // fourth returns false. With 1024 sites the third batch is empty and still writes the closing
    // tags.
    Result<bool> Next(std::string& out) override
    {
        if (m_done)
            return false;
        if (!m_head.empty()) {
            out += m_head;
            m_head.clear();
        }
        const auto batch = m_reader.GroupBatch(m_group, m_after, GroupBatchRows);
        if (!batch)
            return batch.Failed();
        for (const Site& site : *batch)
            AppendLocation(out, m_context, ViewOf(site), nullptr);
        // The next batch continues after this key, so the paging relies on batches sorted by
        // ascending key. An empty batch has no last row to read it from.
        if (!batch->empty())
            m_after = batch->back().key;
        if (static_cast<int>(batch->size()) < GroupBatchRows) {
            out += "</locations></kelvo>\n";
            m_done = true;
        }
        return true;
    }

private:
    const ServiceContext& m_context;
    std::shared_ptr<SiteQueries> m_pinned;
    SiteQueries& m_reader;
    std::int64_t m_group;
    std::string m_head;
    // The lowest value there is, so that the first batch starts at the front of the group.
    std::int64_t m_after = std::numeric_limits<std::int64_t>::min();
    bool m_done = false;
};

Reply GetLocationsByGroup(const ServiceContext& context, SiteQueries& reader, const Query& params)
{
    if (auto refused = CheckCredentials(context, params))
        return std::move(*refused);
    const auto group = GroupIn(params);
    if (!group)
        return Error(ReturnCode::BadParameter, group.Error());
    // The first batch decides whether the database answers at all, while an error envelope can
    // still be sent.
    if (!reader.GroupBatch(*group, std::numeric_limits<std::int64_t>::min(), 1))
        return Error(ReturnCode::InternalError, "internal error");
    Reply r = Xml({});
    std::string head = Envelope(ReturnCode::Ok);
    // Cuts the closing tag and newline, 9 characters, off an empty envelope to leave it open for
    // the sites. GroupStream writes the same ending back after its last batch, so a change to how
    // Envelope ends must be made in both places.
    head.resize(head.size() - std::string_view("</kelvo>\n").size());
    head += "<locations>";
    r.stream = std::make_unique<GroupStream>(context, reader, *group, std::move(head));
    return r;
}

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

} // namespace

Reply Answer(const ServiceContext& context, SiteQueries& reader, std::string_view target,
             const RequestClient& client)
{
    // Without a '?', q is npos and substr(0, q) yields the whole target, so the query is empty.
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    if (path.starts_with(MethodPrefix)) {
        const std::string_view method = path.substr(MethodPrefix.size());
        const auto params = Query::Parse(query);
        // Must name the same methods as the branches below. FindNear is what remains after the
        // others, so a name added here without a branch of its own would run FindNear. The test
        // comes before the one on the query, so an unknown method is reported even when its query
        // is malformed.
        const bool known = method == "GetGuestAccount" || method == "logon" ||
                           method == "GetLocationsByGroup" || method == "FindNear";
        if (!known)
            return Error(ReturnCode::UnknownMethod, "unknown method");
        if (!params)
            return Error(ReturnCode::BadParameter,
                         "malformed query: a % is not followed by two hex digits");
        if (method == "GetGuestAccount")
            return GetGuestAccount(context, client);
        if (method == "logon")
            return Logon(context, *params);
        if (method == "GetLocationsByGroup")
            return GetLocationsByGroup(context, reader, *params);
        return FindNear(context, reader, *params);
    }
    if (path == "/menu/Ulvane.aspx") {
        Reply r;
        r.contentType = "text/html; charset=utf-8";
        r.body = std::string(AboutPage);
        return r;
    }
    // The rest of the path is still percent-encoded; Picture decodes it.
    if (path.starts_with(PicturePrefix))
        return Picture(context, path.substr(PicturePrefix.size()));
    if (path == "/health")
        return Status(200, "ok");
    return Status(404, "not found");
}

} // namespace kelvo
