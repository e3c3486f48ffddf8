/*
 * Keeps guest accounts in one PostgreSQL table and hands out their ids, so that the database holds
 * the state instances share. Claim picks a free or lapsed id and overwrites its row in a
 * transaction; Fetch reads a row, and MarkLoggedOn and Touch update it only while the caller's
 * hash still matches. Each call takes the mutex, runs through PgConnection::Run and adds its
 * parameters in the order of the statement's $ numbers.
 */
#include "server/PgAccountStore.h"

#include "server/PgConnection.h"

#include <cstring>
#include <mutex>

namespace kelvo {

// The id range is also the series and the modulus of the claim statement, so the three must change
// together. loggedon is false from the claim until the first logon and chooses which of two idle
// limits applies.
const char* const PgAccountsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS kelvo_accounts(
  id integer PRIMARY KEY CHECK (id BETWEEN 1 AND 32767),
  name text NOT NULL,
  salt bytea NOT NULL,
  hash bytea NOT NULL,
  issued bigint NOT NULL,
  loggedon boolean NOT NULL,
  lastused bigint NOT NULL))sql";

namespace {

// Account claims are serialised across instances.
constexpr std::int64_t AccountLock = 0x6b656c766f02;

class PgAccountStore final : public SharedAccountStore
{
public:
    // In the claim, pass 0 ranks ids by their distance from $4: starting at 5, id 5 ranks 0, id 6
    // ranks 1 and id 4 ranks 32766. Pass 1 counts only when pass 0 is empty. The conflict clause
    // tests the limits again because logon and touch do not take the advisory lock and may refresh
    // the chosen row meanwhile; then no row comes back. GREATEST keeps a late call with an older
    // time from moving lastused back.
    explicit PgAccountStore(const std::string& url)
        : m_conn(url,
                 {{"claim",
                   // A free id first, from $4 on and round; else the logged-on account
                   // idle the longest, once idle $2 seconds.
                   R"sql(WITH free AS (
  SELECT id FROM (
    SELECT g.id, 0 AS pass, ((g.id - $4 + 32767) % 32767)::bigint AS rank
      FROM generate_series(1, 32767) AS g(id) LEFT JOIN kelvo_accounts a ON a.id = g.id
      WHERE a.id IS NULL OR (NOT a.loggedon AND $1 - a.lastused > $3)
    UNION ALL
    SELECT a.id, 1, a.lastused FROM kelvo_accounts a WHERE a.loggedon AND $1 - a.lastused >= $2
  ) AS c
  ORDER BY pass, rank, id
  LIMIT 1)
INSERT INTO kelvo_accounts(id, name, salt, hash, issued, loggedon, lastused)
SELECT id, 'guest' || id, $5, $6, $1, false, $1 FROM free
ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, salt = EXCLUDED.salt, hash = EXCLUDED.hash,
  issued = EXCLUDED.issued, loggedon = false, lastused = EXCLUDED.lastused
  WHERE CASE WHEN kelvo_accounts.loggedon THEN $1 - kelvo_accounts.lastused >= $2
             ELSE $1 - kelvo_accounts.lastused > $3 END
RETURNING id)sql",
                   {Int8Oid, Int8Oid, Int8Oid, Int4Oid, ByteaOid, ByteaOid}},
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
                 ServingSession)
    {
    }

    Result<std::optional<int>> Claim(const AccountRecord& record, std::int64_t now,
                                     std::int64_t idleSeconds, std::int64_t pendingSeconds,
                                     int startId) override
    {
        std::lock_guard lock(m_mutex);
        // Run may call this step again on a new connection, so it starts from BEGIN and builds its
        // own parameters. The lock is a statement of its own because under read committed,
        // PostgreSQL's default, the claim then takes its snapshot after the lock is granted.
        return m_conn.Run([&]() -> Result<std::optional<int>> {
            // The lock makes every instance's claim see the claims committed before it.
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
            auto r = m_conn.Prepared("claim", p);
            if (!r)
                return Abort(r.Failed());
            // An empty id is a success, not an error: no id was free, or the chosen account was
            // refreshed in time.
            std::optional<int> id;
            if (PQntuples(r->get()) == 1)
                id = Int4At(r->get(), 0, 0);
            if (auto committed = m_conn.Exec("COMMIT"); !committed)
                return Abort(committed);
            return id;
        });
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
            // The columns take bytea of any length, so the sizes are checked before memcpy fills
            // the fixed arrays; an unfit row reads as no account.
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
    // The failure already holds its message, so ROLLBACK cannot overwrite it. Without the rollback
    // the connection would stay in the failed transaction and refuse later statements.
    Failure Abort(const Result<void>& failed)
    {
        m_conn.Rollback();
        return failed.Failed();
    }

    // The hash ties the call to one claim: once the id has been claimed anew with another hash, a
    // late logon or touch matches no row and gives false, leaving the new holder's account alone.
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

    // Held for a whole transaction, since libpq allows only one thread at a time on a PGconn.
    std::mutex m_mutex; // account calls are rare beside the location queries: one connection
    PgConnection m_conn;
};

} // namespace

std::shared_ptr<SharedAccountStore> MakePgAccountStore(const std::string& url)
{
    return std::make_shared<PgAccountStore>(url);
}

} // namespace kelvo
