#include "server/PgAccountStore.h"

#include "server/PgConnection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace kelvo {

// Every id has its row from the start, a free one without salt and hash (no account of ours),
// so that a claim takes a row in an index's order instead of looking for the ids missing from
// the table: a few index steps, not a scan of 32767 ids.
const char* const PgAccountsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS kelvo_accounts(
  id integer PRIMARY KEY CHECK (id BETWEEN 1 AND 32767),
  name text NOT NULL,
  salt bytea NOT NULL,
  hash bytea NOT NULL,
  issued bigint NOT NULL,
  loggedon boolean NOT NULL,
  lastused bigint NOT NULL);
ALTER TABLE kelvo_accounts ADD COLUMN IF NOT EXISTS holder text NOT NULL DEFAULT '';
INSERT INTO kelvo_accounts(id, name, salt, hash, issued, loggedon, lastused)
  SELECT g, '', '', '', 0, false, 0 FROM generate_series(1, 32767) AS g
  WHERE (SELECT count(*) FROM kelvo_accounts) < 32767
  ON CONFLICT DO NOTHING;
CREATE INDEX IF NOT EXISTS kelvo_accounts_pending ON kelvo_accounts(id, lastused) WHERE NOT loggedon;
CREATE INDEX IF NOT EXISTS kelvo_accounts_idle ON kelvo_accounts(lastused, id) WHERE loggedon;
CREATE INDEX IF NOT EXISTS kelvo_accounts_holder ON kelvo_accounts(holder) WHERE holder <> '';
CREATE TABLE IF NOT EXISTS kelvo_guest_bucket(
  id integer PRIMARY KEY CHECK (id = 1),
  tokens double precision NOT NULL,
  at bigint NOT NULL);
INSERT INTO kelvo_guest_bucket VALUES (1, 1e15, 0) ON CONFLICT DO NOTHING)sql";

namespace {

// Account claims are serialised across instances.
constexpr std::int64_t AccountLock = 0x6b656c766f02;

// Type ids (pg_type.h) of the claim's text and float8 parameters, sent in binary: a text's
// bytes as they are, a float8's IEEE bits in network order like an int8's.
constexpr Oid TextOid = 25;
constexpr Oid Float8Oid = 701;

void AddFloat8(PgParams& p, double value)
{
    p.Int8(std::bit_cast<std::int64_t>(value));
}

// Whatever waits on the accounts' connection waits on the account thread, whose queue answers
// "internal error" once full: a statement that cannot finish in this time (a table locked, the
// database overloaded) fails rather than holding every account call behind it.
constexpr const char* AccountSession = "SET plan_cache_mode = force_generic_plan;"
                                       "SET statement_timeout = '2s';"
                                       "SET client_min_messages = warning;";
// A database that is stopped never reaches its own time-out: past these the call is given up
// here, the connection dropped, and the next call connects again. A second beyond the
// server's, so that a slow database still answers with its own error on a connection that
// stays.
constexpr PgLimits AccountLimits{std::chrono::seconds(3), std::chrono::seconds(3)};

class PgAccountStore final : public SharedAccountStore
{
public:
    explicit PgAccountStore(const std::string& url)
        : m_conn(url,
                 {{"claim",
                   // $1 now, $2 idle, $3 pending, $4 start, $5 salt, $6 hash, $7 holder,
                   // $8 held at most (0: any), $9 new accounts a minute (0: any), $10 burst.
                   // The limits first; then a free id from $4 on and round (never logged on,
                   // unused for over $3 seconds); else the logged-on account idle the longest,
                   // once idle $2 seconds. The row is checked again as it is taken, for a use
                   // written since; the bucket is spent only by an account given out.
                   R"sql(WITH bucket AS (
  SELECT LEAST($10, tokens + GREATEST($1 - at, 0) * $9 / 60.0) AS tokens FROM kelvo_guest_bucket
   WHERE id = 1),
held AS (
  SELECT count(*) AS n FROM kelvo_accounts
   WHERE $8 > 0 AND $7 <> '' AND holder = $7
     AND CASE WHEN loggedon THEN $1 - lastused < $2 ELSE $1 - lastused <= $3 END),
refusal AS (
  SELECT CASE WHEN $8 > 0 AND (SELECT n FROM held) >= $8 THEN 2
              WHEN $9 > 0 AND COALESCE((SELECT tokens FROM bucket), $10) < 1 THEN 3
              ELSE 0 END AS why),
pick AS (
  SELECT id FROM (
    (SELECT id, 0 AS pass FROM kelvo_accounts
      WHERE NOT loggedon AND lastused < $1 - $3 AND id >= $4 ORDER BY id LIMIT 1)
    UNION ALL
    (SELECT id, 1 FROM kelvo_accounts
      WHERE NOT loggedon AND lastused < $1 - $3 AND id < $4 ORDER BY id LIMIT 1)
    UNION ALL
    (SELECT id, 2 FROM kelvo_accounts
      WHERE loggedon AND lastused <= $1 - $2 ORDER BY lastused, id LIMIT 1)) AS c
   WHERE (SELECT why FROM refusal) = 0
   ORDER BY pass LIMIT 1),
claimed AS (
  UPDATE kelvo_accounts a SET name = 'guest' || a.id, salt = $5, hash = $6, issued = $1,
    loggedon = false, lastused = $1, holder = $7
    FROM pick WHERE a.id = pick.id
     AND CASE WHEN a.loggedon THEN $1 - a.lastused >= $2 ELSE $1 - a.lastused > $3 END
  RETURNING a.id),
spent AS (
  UPDATE kelvo_guest_bucket SET tokens = (SELECT tokens FROM bucket) - 1, at = GREATEST(at, $1)
   WHERE id = 1 AND $9 > 0 AND EXISTS (SELECT 1 FROM claimed))
SELECT (SELECT id FROM claimed), (SELECT why FROM refusal), (SELECT id FROM pick),
  $1 + ceil(GREATEST(1 - COALESCE((SELECT tokens FROM bucket), 1), 0) * 60 / GREATEST($9, 1e-9))::bigint)sql",
                   {Int8Oid, Int8Oid, Int8Oid, Int4Oid, ByteaOid, ByteaOid, TextOid, Int4Oid,
                    Float8Oid, Float8Oid}},
                  {"fetch",
                   "SELECT name, salt, hash, issued, loggedon, lastused FROM kelvo_accounts WHERE "
                   "id = $1",
                   {Int4Oid}},
                  {"logon",
                   "UPDATE kelvo_accounts SET loggedon = true, lastused = GREATEST(lastused, $3)"
                   " WHERE id = $1 AND hash = $2",
                   {Int4Oid, ByteaOid, Int8Oid}},
                  {"touch",
                   "UPDATE kelvo_accounts SET lastused = GREATEST(lastused, $3) WHERE id = $1 AND "
                   "hash = $2",
                   {Int4Oid, ByteaOid, Int8Oid}},
                  {"live",
                   "SELECT count(*) FROM kelvo_accounts WHERE $1 - lastused <= CASE WHEN "
                   "loggedon THEN $2 ELSE $3 END",
                   {Int8Oid, Int8Oid, Int8Oid}}},
                 AccountSession, AccountLimits)
    {
    }

    Result<Claimed> Claim(const AccountRecord& record, std::int64_t now, std::int64_t idleSeconds,
                          std::int64_t pendingSeconds, int startId,
                          const IssueLimits& limits) override
    {
        std::lock_guard lock(m_mutex);
        // A row picked but changed before it was taken (a use written meanwhile): pick again.
        for (int attempt = 0;; ++attempt) {
            auto claimed = m_conn.Run([&]() -> Result<std::optional<Claimed>> {
                // The lock makes every instance's claim see the claims committed before it, and
                // keeps the count of a holder's accounts and the service's bucket exact.
                if (auto locked = m_conn.Exec("BEGIN; SELECT pg_advisory_xact_lock(" +
                                              std::to_string(AccountLock) + ")");
                    !locked)
                    return Abort(locked);
                PgParams p;
                p.Int8(now);
                p.Int8(idleSeconds);
                p.Int8(pendingSeconds);
                p.Int4(startId);
                p.Bytes(record.salt.data(), record.salt.size());
                p.Bytes(record.hash.data(), record.hash.size());
                p.Bytes(reinterpret_cast<const unsigned char*>(record.holder.data()),
                        record.holder.size());
                p.Int4(limits.heldPerHolder);
                AddFloat8(p, limits.totalPerMinute);
                AddFloat8(p, std::max(limits.totalBurst, 1.0));
                auto r = m_conn.Prepared("claim", p);
                if (!r)
                    return Abort(r.Failed());
                const PGresult* row = r->get();
                std::optional<Claimed> out;
                Claimed c;
                if (!PQgetisnull(row, 0, 0)) {
                    c.id = Int4At(row, 0, 0);
                    out = c;
                } else if (const int why = Int4At(row, 0, 1); why != 0) {
                    c.refused = why == 2 ? GuestRefusal::Held : GuestRefusal::Total;
                    c.nextAt = Int8At(row, 0, 3);
                    out = c;
                } else if (PQgetisnull(row, 0, 2)) {
                    c.refused = GuestRefusal::EveryIdHeld;
                    out = c;
                }
                if (auto committed = m_conn.Exec("COMMIT"); !committed)
                    return Abort(committed);
                return out;
            });
            if (!claimed)
                return claimed.Failed();
            if (*claimed || attempt == 3)
                return claimed->value_or(Claimed{std::nullopt, GuestRefusal::EveryIdHeld});
        }
    }

    Result<std::optional<StoredAccount>> Fetch(int id) override
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<std::optional<StoredAccount>> {
            PgParams p;
            p.Int4(id);
            auto r = m_conn.Prepared("fetch", p);
            if (!r)
                return r.Failed();
            const PGresult* row = r->get();
            StoredAccount stored;
            AccountRecord& a = stored.record;
            if (PQntuples(row) != 1 || PQgetlength(row, 0, 1) != int(a.salt.size()) ||
                PQgetlength(row, 0, 2) != int(a.hash.size()))
                return std::optional<StoredAccount>(); // none, or not one of ours
            a.id = id;
            a.name = TextAt(row, 0, 0);
            std::memcpy(a.salt.data(), PQgetvalue(row, 0, 1), a.salt.size());
            std::memcpy(a.hash.data(), PQgetvalue(row, 0, 2), a.hash.size());
            a.issuedAt = Int8At(row, 0, 3);
            a.loggedOn = PQgetvalue(row, 0, 4)[0] != 0;
            stored.lastUsed = Int8At(row, 0, 5);
            return std::optional(std::move(stored));
        });
    }

    Result<bool> MarkLoggedOn(int id, const std::array<unsigned char, 32>& hash,
                              std::int64_t now) override
    {
        return Update("logon", id, hash, now);
    }

    Result<bool> Touch(int id, const std::array<unsigned char, 32>& hash, std::int64_t now) override
    {
        return Update("touch", id, hash, now);
    }

    Result<std::int64_t> CountLive(std::int64_t now, std::int64_t idleSeconds,
                                   std::int64_t pendingSeconds) override
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<std::int64_t> {
            PgParams p;
            p.Int8(now);
            p.Int8(idleSeconds);
            p.Int8(pendingSeconds);
            auto r = m_conn.Prepared("live", p);
            if (!r)
                return r.Failed();
            return Int8At(r->get(), 0, 0);
        });
    }

private:
    Failure Abort(const Result<void>& failed)
    {
        m_conn.Rollback();
        return failed.Failed();
    }

    Result<bool> Update(const char* statement, int id, const std::array<unsigned char, 32>& hash,
                        std::int64_t now)
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<bool> {
            PgParams p;
            p.Int4(id);
            p.Bytes(hash.data(), hash.size());
            p.Int8(now);
            auto r = m_conn.Prepared(statement, p);
            if (!r)
                return r.Failed();
            return std::strcmp(PQcmdTuples(r->get()), "1") == 0;
        });
    }

    std::mutex m_mutex; // account calls are rare beside the location queries: one connection
    PgConnection m_conn;
};

} // namespace

std::shared_ptr<SharedAccountStore> MakePgAccountStore(const std::string& url)
{
    return std::make_shared<PgAccountStore>(url);
}

} // namespace kelvo
