/*
 * Drives one libpq connection through its non-blocking calls, so that waits on the socket can be
 * given a deadline. Ensure comes first: it connects host by host through SplitHosts and ConnectTo,
 * then runs the session SQL and the prepares. Prepared, Query and Exec differ in what they send
 * and share Call, which collects results while AwaitResult polls. A wait that runs out ends in
 * GiveUp, which drops the connection and starts the pause that Ensure keeps. No lock guards an
 * object's members, so calls on one object must not overlap; the two counters are atomic because
 * connections on several threads share them.
 */
#include "server/PgConnection.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace kelvo {
namespace {

// Counted from the end of a failed connect or a GiveUp. Until it has passed, Ensure answers with
// the stored error and leaves the network alone.
constexpr auto ReconnectPause = std::chrono::milliseconds(1000);
// How often a patient call looks whether it was stopped.
constexpr auto StopLook = std::chrono::milliseconds(100);
// Cancels still waiting for a postmaster that does not answer (stopped too): beyond these, a
// statement that runs out of time is only dropped.
constexpr int MaxCancelsWaiting = 4;

// Only a tally: no other data is published through it, so relaxed ordering is enough.
std::atomic<std::uint64_t> g_reconnects{0};
// A slot is taken before the work starts, and each way out of CancelAside or its thread gives it
// back; a missed decrement would use up a slot for good.
std::atomic<int> g_cancelsWaiting{0};

// PQcancel connects to the postmaster and waits for it to close: on a thread of its own, so
// that a postmaster that is stopped as well holds up no call. Its server-side end, when it
// comes, stops what the dropped connection's backend still runs.
void CancelAside(PGconn* conn)
{
    // fetch_add returns the count before it: with 4 waiting it gives 4, and the slot is handed
    // back. Taking first and testing after keeps two threads from both getting the last slot.
    if (g_cancelsWaiting.fetch_add(1) >= MaxCancelsWaiting) {
        g_cancelsWaiting.fetch_sub(1);
        return;
    }
    // The cancel object holds its own copy of what it needs, so the caller may finish the
    // connection while the thread still uses it.
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) {
        g_cancelsWaiting.fetch_sub(1);
        return;
    }
    // The std::thread constructor throws when no thread can be started; the lambda has not run
    // then, so the cancel object and the slot are still ours to release.
    try {
        std::thread([cancel] {
            char error[256];
            (void)PQcancel(cancel, error, sizeof error); // the connection is dropped anyway
            PQfreeCancel(cancel);
            g_cancelsWaiting.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        PQfreeCancel(cancel); // no thread to spare: dropping the connection has to do
        g_cancelsWaiting.fetch_sub(1);
    }
}

// "3 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds ms)
{
    // Rounds to the nearest tenth: 460 ms gives (460 + 50) / 100 = 5, so "0.5 s"; 3000 ms gives
    // 30, so "3 s"; 40 ms gives "0 s".
    const auto tenths = (ms.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
    }
    text += " s";
    return text;
}

std::uint32_t Be32(const char* p)
{
    // Copied rather than read through a cast pointer, since a value inside a result need not be
    // aligned for a 32-bit read.
    std::uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    return ntohl(n);
}

} // namespace

std::string PgError(PGconn* conn)
{
    // libpq ends its messages with a newline and may write several lines; the tail is cut and
    // inner breaks become spaces. No connection gives an empty text.
    const char* message = conn ? PQerrorMessage(conn) : nullptr;
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

namespace {

bool Succeeded(const PgResult& r)
{
    // A missing result counts as a failure, and so does any status but the two below, such as that
    // of an empty query.
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

} // namespace

void PgParams::Int4(std::int32_t v)
{
    // The cast to unsigned keeps the bit pattern, so -1 goes out as four bytes of FF, which is how
    // the server reads a binary int4.
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    Add(&n, sizeof n);
}

void PgParams::Int8(std::int64_t v)
{
    const auto u = static_cast<std::uint64_t>(v);
    // High half first, each half in network order: 4294967298 is 2^32 + 2, so the parts are 1 and
    // 2.
    const std::uint32_t parts[2] = {htonl(static_cast<std::uint32_t>(u >> 32)),
                                    htonl(static_cast<std::uint32_t>(u))};
    Add(parts, sizeof parts);
}

const char* const* PgParams::Values()
{
    // Built afresh at each call, because adding a value may move the strings and their bytes. The
    // pointers hold until the next Add. An empty value still gives a non-null pointer, so it is
    // sent as empty and not as NULL.
    m_pointers.clear();
    for (const std::string& v : m_values)
        m_pointers.push_back(v.data());
    return m_pointers.data();
}

void PgParams::Add(const void* data, std::size_t size)
{
    // The three vectors run in step, one entry per parameter in the order $1, $2 and so on; format
    // 1 means binary.
    m_values.emplace_back(static_cast<const char*>(data), size);
    m_lengths.push_back(static_cast<int>(size));
    m_formats.push_back(1);
}

std::int64_t Int8At(const PGresult* r, int row, int col)
{
    // The column must be a non-null, eight-byte binary value: both halves are read without a look
    // at its length.
    const char* p = PQgetvalue(r, row, col);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4));
}

std::int32_t Int4At(const PGresult* r, int row, int col)
{
    return static_cast<std::int32_t>(Be32(PQgetvalue(r, row, col)));
}

double Float8At(const PGresult* r, int row, int col)
{
    // A binary float8 is the eight bytes of an IEEE double in network order, so the integer codec
    // restores the order and the bits are then copied over unchanged.
    const std::int64_t bits = Int8At(r, row, col);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string TextAt(const PGresult* r, int row, int col)
{
    // Takes the length from libpq and not from a terminating zero, so zero bytes in the value
    // survive. A NULL comes out as an empty string.
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// Nothing is connected here; the first Ensure does that.
PgConnection::PgConnection(std::string url, std::vector<PgStatement> statements,
                           std::string sessionSql, PgLimits limits)
    : m_url(std::move(url)), m_statements(std::move(statements)),
      m_sessionSql(std::move(sessionSql)), m_limits(limits)
{
}

// Keeps the old limit and stop check for the destructor to put back. Nested guards must therefore
// end in reverse order, and the connection must outlive them.
PgConnection::Limit::Limit(PgConnection& conn, std::chrono::milliseconds atMost,
                           std::function<bool()> stopped)
    : m_conn(conn), m_before(conn.m_limits.statement), m_stoppedBefore(std::move(conn.m_stopped))
{
    conn.m_limits.statement = atMost;
    conn.m_stopped = std::move(stopped);
}

PgConnection::Limit::~Limit()
{
    m_conn.m_limits.statement = m_before;
    m_conn.m_stopped = std::move(m_stoppedBefore);
}

PgConnection::RunBound::RunBound(PgConnection& conn) : m_conn(conn)
{
    // A Run inside another keeps the outer end time, and with m_set left false its guard does not
    // clear it. Without a statement limit there is no end time to set.
    if (conn.m_runUntil || conn.m_limits.statement.count() <= 0)
        return;
    // Fixed once at the start, so a Limit made later inside the step can shorten its statements
    // but not stretch the Run.
    conn.m_runUntil = Within{Clock::now() + conn.m_limits.statement, conn.m_limits.statement};
    m_set = true;
}

PgConnection::RunBound::~RunBound()
{
    if (m_set)
        m_conn.m_runUntil.reset();
}

PgConnection::Limit PgConnection::Limited(std::chrono::milliseconds atMost,
                                          std::function<bool()> stopped)
{
    return Limit(*this, atMost, std::move(stopped));
}

Result<void> PgConnection::Ensure()
{
    // The status tells only what libpq has noticed: a connection the server has closed still reads
    // as good until a call fails on it, which is why Run has a second try.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        return {};
    // With a failure at 0 ms, a call at 400 ms gets the stored error at once and one at 1000 ms
    // connects again.
    if (m_failedAt && Clock::now() - *m_failedAt < ReconnectPause)
        return Fail("database unreachable: " + m_lastError);
    auto connected = Connect();
    if (connected) {
        // The first connect of an object is not a reconnection and is not counted.
        if (m_connectedBefore)
            g_reconnects.fetch_add(1, std::memory_order_relaxed);
        m_connectedBefore = true;
        m_failedAt.reset();
        return connected;
    }
    // From the end of the try: one that waited out its deadline is not made again at once.
    m_failedAt = Clock::now();
    m_lastError = connected.Error();
    return connected;
}

Result<PgResult> PgConnection::Prepared(const char* name, PgParams& params)
{
    auto r = Call(
        [&](PGconn* c) {
            // The last argument asks for binary results, which the Int8At family needs.
            return PQsendQueryPrepared(c, name, params.Count(), params.Values(), params.Lengths(),
                                       params.Formats(), 1);
        },
        StatementDeadline());
    if (!r)
        return Fail(std::string(name) + ": " + r.Error());
    return r;
}

Result<PgResult> PgConnection::Query(const std::string& sql)
{
    return Call(
        [&](PGconn* c) {
            // PQsendQueryParams is used even without parameters, since PQsendQuery has no way to
            // ask for binary results; the price is one statement per call.
            return PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
        },
        StatementDeadline());
}

Result<PgResult> PgConnection::Query(const std::string& sql, PgParams& params)
{
    return Call(
        [&](PGconn* c) {
            // No type ids are passed, so the server takes the types from the casts in the SQL; a
            // binary value must have exactly the width of its cast.
            return PQsendQueryParams(c, sql.c_str(), params.Count(), nullptr, params.Values(),
                                     params.Lengths(), params.Formats(), 1);
        },
        StatementDeadline());
}

Result<void> PgConnection::Exec(const std::string& sql)
{
    // The simple protocol takes several statements in one string. Call reads all their results,
    // and the first error among them becomes the answer.
    auto r = Call([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, StatementDeadline());
    if (!r)
        return r.Failed();
    return {};
}

PgConnection::Deadline PgConnection::Earlier(Deadline deadline) const
{
    // The span travels with the time, so the message names the limit that ran out. With a
    // statement due in 3 s and the Run ending in 2 s, the Run's is returned; with no Run bound,
    // the argument is returned as it came, even when empty.
    if (!m_runUntil || (deadline && deadline->at <= m_runUntil->at))
        return deadline;
    return m_runUntil;
}

PgConnection::Deadline PgConnection::StatementDeadline() const
{
    if (m_limits.statement.count() <= 0)
        return Earlier(std::nullopt);
    // The clock starts anew for each statement, but not past the Run: with a 3 s limit, a second
    // statement begun after 1 s has only 2 s left.
    return Earlier(Within{Clock::now() + m_limits.statement, m_limits.statement});
}

Result<PgResult> PgConnection::Call(const std::function<int(PGconn*)>& send, Deadline deadline)
{
    if (!m_conn)
        return Fail("no connection");
    // Non-blocking, so that a send that the database does not take in waits no longer than the
    // answer may; blocking without a deadline, as a COPY on Raw() after it expects.
    const bool bounded = deadline || m_stopped;
    // PQsetnonblocking gives 0 on success, while the PQsend calls give 1.
    if (PQsetnonblocking(m_conn, bounded ? 1 : 0) != 0 || send(m_conn) != 1)
        return Fail(LastError());
    PgResult last;
    for (;;) {
        // Once this succeeds, PQgetResult returns without blocking. After a GiveUp in it m_conn is
        // null, so its failure is passed on as it is.
        if (auto waited = AwaitResult(deadline); !waited)
            return waited.Failed();
        PgResult r(PQgetResult(m_conn));
        // The null result marks the end of the command. The loop has to reach it, because libpq
        // accepts no new command before that.
        if (!r)
            break;
        const auto status = PQresultStatus(r.get());
        // In a COPY state PQgetResult keeps giving the same status and never null, so the loop
        // would not end.
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
            return Fail("unexpected COPY");
        // The last result, as PQexec gives; an error, once there, is the answer.
        if (!last || Succeeded(last))
            last = std::move(r);
    }
    if (!Succeeded(last)) {
        // The statement's own message, else the connection's (it broke).
        const char* message = last ? PQresultErrorMessage(last.get()) : nullptr;
        // Without a result, or with one that has no text, the connection's error is used; if that
        // is empty too, the answer is "no answer".
        std::string text = message && *message ? message : LastError();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        return Fail(text.empty() ? "no answer" : text);
    }
    return last;
}

Result<void> PgConnection::AwaitResult(Deadline deadline)
{
    for (;;) {
        // In non-blocking mode a send may leave data in libpq's buffer, so flushing is repeated on
        // each turn until nothing is left.
        const int flushed = PQflush(m_conn); // 0: all sent, 1: more to send, -1: failed
        if (flushed < 0)
            return Fail(LastError());
        if (flushed == 0 && !PQisBusy(m_conn))
            return {};
        // For poll, -1 means to wait without end; a deadline or a stop check shortens it.
        int wait = -1;
        if (deadline) {
            // Rounded up, so that 0.4 ms left becomes 1 ms: rounding down would give up early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline->at - Clock::now());
            if (left.count() <= 0)
                return GiveUp("no answer from the database within " + Seconds(deadline->span));
            wait = static_cast<int>(left.count());
        }
        if (m_stopped) {
            if (m_stopped())
                return GiveUp("stopped");
            // With 3000 ms left and a stop check, poll waits 100 ms at a time; with 40 ms left it
            // waits 40.
            wait = wait < 0 ? int(StopLook.count()) : std::min(wait, int(StopLook.count()));
        }
        // Writability is asked for only while data is unsent: an idle socket is nearly always
        // writable, and poll would return at once in a busy loop. Input is watched during the send
        // too, as a server blocked on its own output may stop reading ours.
        pollfd fd{PQsocket(m_conn), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        if (fd.fd < 0)
            return Fail(LastError());
        // A timeout or an interrupting signal is no failure here: the loop goes round and looks at
        // the deadline and the stop check again.
        const int ready = poll(&fd, 1, wait);
        if (ready < 0 && errno != EINTR)
            return Fail(std::string("poll: ") + std::strerror(errno));
        // Errors and hang-ups are read as input as well, so that libpq notices the broken
        // connection and sets its message.
        if (ready > 0 && (fd.revents & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(m_conn) != 1)
            return Fail(LastError());
    }
}

Failure PgConnection::GiveUp(const std::string& why)
{
    // Only a command still in progress has something to cancel. This has to come before Close,
    // which frees the connection that the cancel data is taken from.
    if (m_conn && PQtransactionStatus(m_conn) == PQTRANS_ACTIVE)
        CancelAside(m_conn);
    Close();
    // Tells Run not to repeat the step, also when the call was stopped and not late.
    m_timedOut = true;
    // The next call connects again, after the pause that follows a failed connect.
    m_failedAt = Clock::now();
    m_lastError = why;
    return Fail(why);
}

// After a GiveUp there is no connection and nothing is sent; the server itself rolls back an open
// transaction when its session ends.
void PgConnection::Rollback()
{
    // Whatever made us roll back is the error to tell; a failed ROLLBACK adds nothing to it.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        (void)Exec("ROLLBACK");
}

void PgConnection::Close()
{
    if (m_conn) {
        // Its goodbye is not waited for: a database that takes nothing in must not hold this.
        (void)PQsetnonblocking(m_conn, 1);
        PQfinish(m_conn);
    }
    // Null makes a second Close harmless, Call refuse, and Ensure connect again.
    m_conn = nullptr;
}

std::string PgConnection::LastError() const
{
    return PgError(m_conn);
}

namespace {

std::vector<std::string> SplitList(const char* list)
{
    std::vector<std::string> out;
    if (!list || !*list)
        return out;
    std::string item;
    for (const char* p = list;; ++p) {
        // The terminating zero closes the last item just as a comma does. Empty items are kept, so
        // "a,,b" gives three: positions must match between hosts, addresses and ports.
        if (*p == ',' || *p == '\0') {
            out.push_back(item);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    return out;
}

} // namespace

Result<PgHosts> SplitHosts(const std::string& url)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        std::string text = error ? error : "out of memory";
        PQfreemem(error);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return Fail(text);
    }
    // Freed on the way out: host, hostaddr and port point into them.
    const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> owned(options,
                                                                               PQconninfoFree);
    PgSettings common;
    const char* host = nullptr;
    const char* hostaddr = nullptr;
    const char* port = nullptr;
    PgHosts out;
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        // The parse lists every option libpq knows and leaves the value null for those the string
        // does not set.
        if (!o->val)
            continue;
        const std::string key = o->keyword;
        if (key == "host")
            host = o->val;
        else if (key == "hostaddr")
            hostaddr = o->val;
        else if (key == "port")
            port = o->val;
        else
            common.emplace_back(key, o->val);
        if (key == "connect_timeout") {
            // As libpq reads it: whole seconds, and never less than 2.
            const int seconds = std::atoi(o->val);
            // A value of 1 becomes 2 s and 10 stays 10 s; zero, a negative number or no number
            // leaves perHost at zero, and Connect then shares out the time itself.
            if (seconds > 0)
                out.perHost = std::chrono::seconds(std::max(seconds, 2));
        }
    }
    // Defaults the URL may override.
    const auto absent = [&](const char* key) {
        return std::none_of(common.begin(), common.end(),
                            [&](const auto& kv) { return kv.first == key; });
    };
    if (absent("tcp_user_timeout"))
        common.emplace_back("tcp_user_timeout", "10000");
    if (absent("application_name"))
        common.emplace_back("application_name", "kelvo-service");

    const auto hosts = SplitList(host);
    const auto addrs = SplitList(hostaddr);
    const auto ports = SplitList(port);
    // At least 1, so a string that names no host still gives one attempt, with libpq's defaults. A
    // single port serves all hosts; otherwise the lists must be equally long.
    const std::size_t n = std::max({hosts.size(), addrs.size(), std::size_t(1)});
    const bool consistent = (hosts.empty() || hosts.size() == n) &&
                            (addrs.empty() || addrs.size() == n) &&
                            (ports.size() <= 1 || ports.size() == n);
    if (n == 1 || !consistent) {
        // One host, or lists libpq itself refuses: one attempt with them as written.
        PgSettings one = common;
        for (const auto& [key, value] : {std::pair<const char*, const char*>{"host", host},
                                         {"hostaddr", hostaddr},
                                         {"port", port}})
            if (value)
                one.emplace_back(key, value);
        out.attempts.push_back(std::move(one));
        return out;
    }
    // Hosts "a,b" with ports "5432,5433" give a with 5432 and b with 5433; with the one port
    // "5432", both get it.
    for (std::size_t i = 0; i < n; ++i) {
        PgSettings one = common;
        if (!hosts.empty())
            one.emplace_back("host", hosts[i]);
        if (!addrs.empty())
            one.emplace_back("hostaddr", addrs[i]);
        if (!ports.empty())
            one.emplace_back("port", ports.size() == 1 ? ports[0] : ports[i]);
        out.attempts.push_back(std::move(one));
    }
    return out;
}

Result<void> PgConnection::ConnectTo(const PgSettings& settings, Deadline deadline)
{
    // The arrays point into the strings of `settings`, and a null ends each, as libpq expects.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    std::string where;
    for (const auto& [key, value] : settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
        if ((key == "host" || key == "hostaddr") && where.empty())
            where = value;
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // Not expanded: the settings come parsed, and a database name is only a name.
    m_conn = PQconnectStartParams(keys.data(), values.data(), 0);
    // Null comes only from a lack of memory; other early failures give an object whose status is
    // bad, caught on the first turn of the loop.
    if (!m_conn)
        return Fail("out of memory");
    // A failed attempt is closed here, as the next host's attempt overwrites m_conn and would leak
    // it.
    const auto failed = [this](const std::string& why) {
        auto out = Fail(why);
        Close();
        return out;
    };
    // As if PQconnectPoll had asked for the socket to be writable, as the manual says.
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING; status != PGRES_POLLING_OK;) {
        if (status == PGRES_POLLING_FAILED || PQstatus(m_conn) == CONNECTION_BAD)
            return failed(LastError());
        int wait = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline->at - Clock::now());
            if (left.count() <= 0)
                return failed(
                    (where.empty() ? std::string("no answer") : "no answer from " + where) +
                    " within " + Seconds(deadline->span));
            wait = static_cast<int>(left.count());
        }
        // The socket changes as libpq moves from one address to the next: asked for each time.
        pollfd fd{PQsocket(m_conn),
                  static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (fd.fd < 0)
            return failed(LastError());
        // When this times out or is interrupted, status stays as it was and the same event is
        // awaited again, after a look at the deadline.
        const int ready = poll(&fd, 1, wait);
        if (ready < 0 && errno != EINTR)
            return failed(std::string("poll: ") + std::strerror(errno));
        if (ready > 0)
            status = PQconnectPoll(m_conn);
    }
    return {};
}

Result<void> PgConnection::Connect()
{
    Close();
    const Deadline deadline =
        Earlier(m_limits.connect.count() > 0
                    ? Deadline(Within{Clock::now() + m_limits.connect, m_limits.connect})
                    : std::nullopt);
    // A non-blocking connect does not read connect_timeout, and PQconnectPoll waits on a host
    // that does not answer until the whole deadline is gone, never reaching the next one: each
    // host of a multi-host URL is connected on its own, with its share of the time.
    const auto split = SplitHosts(m_url);
    if (!split)
        return Fail("cannot connect to " + RedactedUrl(m_url) + ": " + split.Error());
    const PgHosts& hosts = *split;
    std::string errors;
    for (std::size_t i = 0; i < hosts.attempts.size(); ++i) {
        Deadline hostDeadline = deadline;
        if (hosts.attempts.size() > 1) {
            std::optional<Clock::duration> share;
            if (hosts.perHost.count() > 0)
                share = hosts.perHost;
            else if (deadline)
                share = (deadline->at - Clock::now()) / int(hosts.attempts.size() - i);
            // A share that would reach past the whole deadline is dropped in favour of that
            // deadline.
            if (share && (!deadline || Clock::now() + *share < deadline->at))
                hostDeadline = Within{Clock::now() + *share,
                                      std::chrono::ceil<std::chrono::milliseconds>(*share)};
        }
        auto one = ConnectTo(hosts.attempts[i], hostDeadline);
        if (one)
            break;
        if (!errors.empty())
            errors += "; ";
        errors += one.Error();
        const bool timeLeft =
            !deadline ||
            std::chrono::ceil<std::chrono::milliseconds>(deadline->at - Clock::now()).count() > 0;
        // SplitHosts gives at least one attempt, so the loop is left either here or with a
        // standing connection.
        if (i + 1 == hosts.attempts.size() || !timeLeft)
            return Fail("cannot connect to " + RedactedUrl(m_url) + ": " + errors);
    }
    // The set-up counts against the connect's deadline.
    const auto setUp = [&](const std::function<int(PGconn*)>& send) -> Result<void> {
        auto r = Call(send, deadline);
        if (!r)
            return r.Failed();
        return {};
    };
    if (!m_sessionSql.empty())
        if (auto set = setUp([&](PGconn* c) { return PQsendQuery(c, m_sessionSql.c_str()); });
            !set) {
            // Closed, so that Ensure cannot later take a half-prepared session for a good one.
            Close();
            return set;
        }
    // Prepared statements belong to the server session, so each new connection has to prepare them
    // again.
    for (const PgStatement& s : m_statements) {
        auto prepared = setUp([&](PGconn* c) {
            return PQsendPrepare(c, s.name, s.sql.c_str(), static_cast<int>(s.types.size()),
                                 s.types.data());
        });
        if (!prepared) {
            Close();
            return Fail(std::string("prepare ") + s.name + ": " + prepared.Error());
        }
    }
    return {};
}

std::uint64_t PgReconnects()
{
    return g_reconnects.load(std::memory_order_relaxed);
}

std::string RedactedUrl(const std::string& url)
{
    std::string out = url;
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto end = out.find_first_of("/?", start);
        const auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= start) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the query parameters
    for (std::size_t pos = out.find("password="); pos != std::string::npos;
         pos = out.find("password=", pos + 1)) {
        if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&')
            continue;
        // 9 is the length of "password=". The value runs to the next '&' or the end:
        // "?password=abc&x=1" becomes "?password=***&x=1".
        const auto valueStart = pos + 9;
        const auto valueEnd = out.find('&', valueStart);
        out.replace(valueStart,
                    (valueEnd == std::string::npos ? out.size() : valueEnd) - valueStart, "***");
    }
    return out;
}

} // namespace kelvo
