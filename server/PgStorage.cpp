#include "server/PgStorage.h"

#include "server/PgAccountStore.h"
#include "server/PgConnection.h"
#include "server/SiteIndexImage.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

namespace kelvo {
namespace {

// Schema changes are serialised across instances.
constexpr std::int64_t SchemaLock = 0x6b656c766f01;
// The first key of an import's lock; the second is the schema's.
constexpr std::int32_t ImportLockClass = 0x6b656c76;
constexpr int CopyBatchBytes = 1 << 20;
// Told at the commit of every import; listened to by every running instance.
constexpr const char* ListChannel = "kelvo_site_list";
constexpr int ListFetchRows = 20000;
// The list's connections ask small things (the version) within the first limit; each statement
// of a load (a batch of rows, one image part) may take the second, and a load as a whole as
// long as it takes, until the service stops.
constexpr PgLimits ListLimits{std::chrono::seconds(3), std::chrono::seconds(3)};
constexpr auto LoadStatementLimit = std::chrono::seconds(120);
// The storage's own connection serves the schema's set-up and imports, which wait for another
// import's lock and take as long as the list is big: no limit but the connect's. What a running
// service asks of it (the counts of /metrics) has the second.
constexpr PgLimits StorageLimits{std::chrono::seconds(5), std::chrono::seconds(0)};
constexpr auto ServiceStatementLimit = std::chrono::seconds(5);

// The index image an import stores with the list, in parts, each with its checksum
// (ImageChecksum; none in a table an older kelvo-service made, whose image is then not used);
// kept out of line and uncompressed (EXTERNAL), which is how it is written and read fastest.
constexpr const char* SiteImageTableSql = R"sql(
CREATE TABLE IF NOT EXISTS kelvo_site_image(
  version bigint NOT NULL,
  part integer NOT NULL,
  total bigint NOT NULL,
  bytes bytea NOT NULL,
  checksum bigint,
  PRIMARY KEY (version, part));
ALTER TABLE kelvo_site_image ADD COLUMN IF NOT EXISTS checksum bigint;
DO $$ BEGIN
  IF (SELECT attstorage FROM pg_attribute WHERE attrelid = 'kelvo_site_image'::regclass
      AND attname = 'bytes') <> 'e' THEN
    ALTER TABLE kelvo_site_image ALTER COLUMN bytes SET STORAGE EXTERNAL;
  END IF;
END $$;)sql";

constexpr const char* AddSourceColumnsSql = R"sql(DO $$
BEGIN
  IF (SELECT count(*) FROM pg_attribute WHERE attrelid = 'kelvo_sites'::regclass
      AND attname IN ('source', 'direction') AND NOT attisdropped) < 2 THEN
    ALTER TABLE kelvo_sites ADD COLUMN IF NOT EXISTS source text NOT NULL DEFAULT '',
      ADD COLUMN IF NOT EXISTS direction text NOT NULL DEFAULT '';
  END IF;
END $$;)sql";

std::string SitesTableSql(const char* name)
{
    return std::string("CREATE TABLE IF NOT EXISTS ") + name + R"sql((
  key bigint NOT NULL,
  groupid bigint NOT NULL,
  wireid integer NOT NULL,
  latitude double precision NOT NULL,
  longitude double precision NOT NULL,
  title text NOT NULL,
  description text NOT NULL,
  imagename text NOT NULL,
  devkeys text NOT NULL,
  source text NOT NULL DEFAULT '',
  direction text NOT NULL DEFAULT ''))sql";
}

constexpr const char* SiteColumns =
    "key, wireid, groupid, latitude, longitude, title, description, imagename, devkeys";
// What an import writes: the columns read back, and the site's source and direction.
constexpr const char* WrittenColumns = "key, wireid, groupid, latitude, longitude, title, "
                                       "description, imagename, devkeys, source, direction";

// Expects a result whose columns are SiteColumns, in that order. It assigns and never appends, so
// one Site can be used again for row after row, as Rows does.
void ReadSite(const PGresult* r, int row, Site& site)
{
    site.key = Int8At(r, row, 0);
    site.wireId = Int4At(r, row, 1);
    site.groupId = Int8At(r, row, 2);
    site.latitude = Float8At(r, row, 3);
    site.longitude = Float8At(r, row, 4);
    site.title = TextAt(r, row, 5);
    site.description = TextAt(r, row, 6);
    site.imageName = TextAt(r, row, 7);
    site.devKeys = TextAt(r, row, 8);
}

// A connection of its own that reads the whole list and listens for imports; it polls the
// version too, in case a notice went by while the connection was down.
class PgListSource final : public SiteListSource
{
public:
    explicit PgListSource(const std::string& url)
        : m_url(url),
          m_conn(url, {},
                 std::string("SET client_min_messages = warning; LISTEN ") + ListChannel + ";",
                 ListLimits)
    {
    }

    Result<void> Open() { return m_conn.Ensure(); }

    // Returns the current version whether or not it changed; the caller compares it with the one
    // it has.
    Result<std::int64_t> NextVersion(std::chrono::milliseconds atMost) override
    {
        if (auto ensured = m_conn.Ensure(); !ensured) {
            // Without this wait, a caller that loops on failures would hammer a database that is
            // down.
            std::this_thread::sleep_for(atMost);
            return ensured.Failed();
        }
        pollfd fd{PQsocket(m_conn.Raw()), POLLIN, 0};
        // A timeout gives 0 and an interrupted wait -1; both go on to read the version as well, so
        // a missed notice costs at most one wait.
        if (poll(&fd, 1, static_cast<int>(atMost.count())) > 0) {
            (void)PQconsumeInput(m_conn.Raw());
            // The notices matter only as a wake-up, so several are drained for one version read.
            // libpq hands each to the caller, who has to free it.
            while (PGnotify* notice = PQnotifies(m_conn.Raw()))
                PQfreemem(notice);
        }
        return Version();
    }

    Result<LoadedSites> Read(const std::function<bool()>& cancelled) override
    {
        const auto limited = m_conn.Limited(LoadStatementLimit, cancelled);
        if (auto ensured = m_conn.Ensure(); !ensured)
            return ensured.Failed();
        // The lock comes before the snapshot: an import that swapped the table in meanwhile has
        // committed by then, so the version, the image and the rows read are of the same list.
        if (auto begun = m_conn.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;"
                                     "LOCK TABLE kelvo_sites IN ACCESS SHARE MODE");
            !begun)
            return Abort(begun.Failed());
        auto version = Version();
        if (!version)
            return Abort(version.Failed());
        auto loaded =
            LoadSites(*version, Image(*version, cancelled),
                      [&](SiteIndex::Builder& builder) { return Rows(builder, cancelled); });
        if (!loaded)
            return Abort(loaded.Failed());
        if (auto ended = m_conn.Exec("COMMIT"); !ended)
            return Abort(ended.Failed());
        return loaded;
    }

private:
    // The image stored with the list of `version`, part by part into one buffer: the database
    // sends one part at a time, so that no second copy of the whole image is ever held.
    Result<std::optional<ImageBytes>> Image(std::int64_t version,
                                            const std::function<bool()>& cancelled)
    {
        const std::string where =
            " FROM kelvo_site_image WHERE version = " + std::to_string(version);
        auto parts = m_conn.Query("SELECT part, total, octet_length(bytes)::bigint, checksum" +
                                  where + " ORDER BY part");
        if (!parts)
            return parts.Failed();
        const int n = PQntuples(parts->get());
        if (n == 0)
            return std::optional<ImageBytes>();
        const std::int64_t total = Int8At(parts->get(), 0, 1);
        std::int64_t sum = 0;
        std::vector<std::uint32_t> sums;
        for (int row = 0; row < n; ++row) {
            if (Int4At(parts->get(), row, 0) != row || Int8At(parts->get(), row, 1) != total)
                return Fail("site index image: its parts do not follow one another");
            if (PQgetisnull(parts->get(), row, 3))
                return Fail(
                    "site index image: stored without checksums (by an older kelvo-service)");
            sum += Int8At(parts->get(), row, 2);
            sums.push_back(static_cast<std::uint32_t>(Int8At(parts->get(), row, 3)));
        }
        if (sum != total)
            return Fail("site index image: its parts hold " + std::to_string(sum) + " bytes, not " +
                        std::to_string(total));
        std::vector<std::size_t> starts(static_cast<std::size_t>(n) + 1, 0);
        for (int row = 0; row < n; ++row)
            starts[row + 1] = starts[row] + static_cast<std::size_t>(Int8At(parts->get(), row, 2));
        // The database takes about 2 ms a MB to send a part out of line, one connection at a
        // time: the parts are read over a few connections at once, each in this transaction's
        // snapshot, each into its own place in the one buffer.
        auto exported = m_conn.Query("SELECT pg_export_snapshot()");
        if (!exported)
            return exported.Failed();
        const std::string snapshot = TextAt(exported->get(), 0, 0);
        if (snapshot.empty() ||
            snapshot.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos)
            return Fail("unexpected snapshot name " + snapshot);
        auto image = ImageBytes::Allocate(static_cast<std::size_t>(total));
        if (!image)
            return Fail("site index image: " + image.Error());
        const std::size_t readers = std::min<std::size_t>(ImageReaders, n);
        if (auto read = ReadShares(readers,
                                   [&](std::size_t share, std::size_t shares) {
                                       return ReadParts(snapshot, where, starts, sums, share,
                                                        shares, *image, cancelled);
                                   });
            !read)
            return read.Failed();
        return std::optional<ImageBytes>(std::move(*image));
    }

    // Parts first, first + step, ... of the image into `image` at `starts`, over a connection of
    // its own in `snapshot`, each checked against its checksum (`sums`) by this thread.
    Result<void> ReadParts(const std::string& snapshot, const std::string& where,
                           const std::vector<std::size_t>& starts,
                           const std::vector<std::uint32_t>& sums, std::size_t first,
                           std::size_t step, ImageBytes& image,
                           const std::function<bool()>& cancelled) const
    {
        PgConnection conn(m_url, {}, "SET client_min_messages = warning;", ListLimits);
        const auto limited = conn.Limited(LoadStatementLimit, cancelled);
        if (auto ensured = conn.Ensure(); !ensured)
            return ensured;
        if (auto begun = conn.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;"
                                   "SET TRANSACTION SNAPSHOT '" +
                                   snapshot + "'");
            !begun)
            return begun;
        for (std::size_t row = first; row + 1 < starts.size(); row += step) {
            if (cancelled())
                return Fail("stopped");
            auto part = conn.Query("SELECT bytes" + where + " AND part = " + std::to_string(row));
            if (!part)
                return part.Failed();
            const std::size_t size = starts[row + 1] - starts[row];
            if (PQntuples(part->get()) != 1 ||
                static_cast<std::size_t>(PQgetlength(part->get(), 0, 0)) != size)
                return Fail("site index image: a part changed while it was read");
            char* at = image.Data() + starts[row];
            std::memcpy(at, PQgetvalue(part->get(), 0, 0), size);
            if (ImageChecksum({at, size}) != sums[row])
                return Fail("site index image: part " + std::to_string(row) +
                            " does not match its checksum");
        }
        (void)conn.Exec("COMMIT"); // only ends the read
        return {};
    }

    // Has to run inside Read's transaction, since the cursor lives no longer than that.
    Result<void> Rows(SiteIndex::Builder& builder, const std::function<bool()>& cancelled)
    {
        // Counted in the same snapshot the cursor reads, so the builder can reserve the exact
        // number. A failed count is passed on, as PostgreSQL runs nothing more in a transaction
        // after an error.
        if (auto counted = m_conn.Query("SELECT count(*) FROM kelvo_sites"); counted)
            builder.Reserve(static_cast<std::size_t>(Int8At(counted->get(), 0, 0)));
        else
            return counted.Failed();
        // The cursor keeps the result from arriving whole: libpq would otherwise hold each row of
        // the list in memory beside the builder. No order is asked for, so the builder gets the
        // rows as they come.
        if (auto declared = m_conn.Exec(std::string("DECLARE every_site NO SCROLL CURSOR FOR "
                                                    "SELECT ") +
                                        SiteColumns + " FROM kelvo_sites");
            !declared)
            return declared;
        const std::string fetch = "FETCH " + std::to_string(ListFetchRows) + " FROM every_site";
        Site site;
        for (;;) {
            // Checked once per fetch, so a stop waits for the batch in hand; the failure makes
            // Read roll back.
            if (cancelled())
                return Fail("stopped");
            auto rows = m_conn.Query(fetch);
            if (!rows)
                return rows.Failed();
            const int n = PQntuples(rows->get());
            for (int row = 0; row < n; ++row) {
                ReadSite(rows->get(), row, site);
                builder.Add(site);
            }
            if (n < ListFetchRows)
                return {};
        }
    }

    // Within Read this gives the snapshot's version, and from NextVersion the latest committed
    // one. The table's CHECK allows a single row, so any other count means that it was not set up.
    Result<std::int64_t> Version()
    {
        auto r = m_conn.Query("SELECT version FROM kelvo_site_list");
        if (!r)
            return r.Failed();
        if (PQntuples(r->get()) != 1)
            return Fail("kelvo_site_list holds no version");
        return Int8At(r->get(), 0, 0);
    }

    // Ends the transaction that Read began and hands the failure on unchanged.
    Failure Abort(Failure failed)
    {
        m_conn.Rollback();
        return failed;
    }

    std::string m_url;
    PgConnection m_conn;
};

// In COPY's text format a tab ends a column, a newline ends a row and a backslash begins an
// escape, so a raw one would shift or split the row. Escaping the backslash also keeps a text of
// \N from being read as NULL. NUL has no escape, which is why ReplaceSites refuses it beforehand.
void AppendCopyText(std::string& out, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// 32 characters are enough: a 64-bit integer takes at most 20 and a shortest-form double at most
// 24. The output ignores the locale, so it has no decimal comma, and it is not terminated, hence
// the end pointer.
void AppendNumber(std::string& out, auto value)
{
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr; // shortest, exact
    out.append(buffer, end);
}

class PgStorage final : public Storage
{
public:
    explicit PgStorage(std::string url)
        : m_url(std::move(url)), m_shown(RedactedUrl(m_url)),
          m_conn(m_url, {}, "SET client_min_messages = warning;", StorageLimits),
          m_accounts(MakePgAccountStore(m_url))
    {
    }

    Result<void> Open()
    {
        if (auto ensured = m_conn.Ensure(); !ensured)
            return ensured;
        if (auto locked = m_conn.Exec("BEGIN; SELECT pg_advisory_xact_lock(" +
                                      std::to_string(SchemaLock) + ")");
            !locked)
            return Abort(locked);
        for (const std::string& sql :
             {SitesTableSql("kelvo_sites"),
              std::string(
                  "CREATE UNIQUE INDEX IF NOT EXISTS kelvo_sites_pkey ON kelvo_sites(key);"),
              // A list stored before sites kept their source and direction gains the two.
              // Only then: ALTER TABLE locks out the servers' readers even when it adds nothing.
              std::string(AddSourceColumnsSql),
              std::string("CREATE TABLE IF NOT EXISTS kelvo_site_list(id integer PRIMARY KEY "
                          "CHECK (id = 1), version bigint NOT NULL);"
                          "INSERT INTO kelvo_site_list VALUES (1, 0) ON CONFLICT DO NOTHING;"),
              std::string(SiteImageTableSql), std::string(PgAccountsTableSql),
              std::string("CREATE TABLE IF NOT EXISTS kelvo_imports(at bigint NOT NULL, sites "
                          "bigint NOT NULL)"),
              std::string("CREATE TABLE IF NOT EXISTS kelvo_site_origin(id integer PRIMARY KEY "
                          "CHECK (id = 1), file text NOT NULL, data_time text NOT NULL)"),
              std::string("COMMIT")})
            if (auto made = m_conn.Exec(sql); !made)
                return Abort(Fail(m_shown + ": cannot set up the tables: " + made.Error()));
        return {};
    }

    const std::string& Path() const override { return m_shown; }

    Result<std::int64_t> SiteCount() override
    {
        std::lock_guard lock(m_mutex);
        const auto limited = m_conn.Limited(ServiceStatementLimit);
        return m_conn.Run([&]() -> Result<std::int64_t> {
            auto r = m_conn.Query("SELECT count(*) FROM kelvo_sites");
            if (!r)
                return r.Failed();
            return Int8At(r->get(), 0, 0);
        });
    }

    Result<std::optional<ImportRecord>> LastImport() override
    {
        std::lock_guard lock(m_mutex);
        const auto limited = m_conn.Limited(ServiceStatementLimit);
        return m_conn.Run([&]() -> Result<std::optional<ImportRecord>> {
            auto r = m_conn.Query("SELECT at, sites FROM kelvo_imports ORDER BY at DESC LIMIT 1");
            if (!r)
                return r.Failed();
            if (PQntuples(r->get()) == 0)
                return std::optional<ImportRecord>();
            return std::optional<ImportRecord>(
                ImportRecord{Int8At(r->get(), 0, 0), Int8At(r->get(), 0, 1)});
        });
    }

    Result<std::vector<SiteIdentity>> SiteIdentities() override
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<std::vector<SiteIdentity>> {
            auto r = m_conn.Query("SELECT key, wireid, source FROM kelvo_sites");
            if (!r)
                return r.Failed();
            std::vector<SiteIdentity> out;
            const int rows = PQntuples(r->get());
            out.reserve(static_cast<std::size_t>(rows));
            for (int row = 0; row < rows; ++row)
                out.push_back(
                    {Int8At(r->get(), row, 0), Int4At(r->get(), row, 1), TextAt(r->get(), row, 2)});
            return out;
        });
    }

    Result<void> RecordOrigin(const SiteListOrigin& origin) override
    {
        for (const std::string* text : {&origin.file, &origin.dataTime})
            if (text->find('\0') != std::string::npos)
                return Fail("site list origin: PostgreSQL text cannot hold a NUL character");
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<void> {
            PgParams p;
            p.Bytes(reinterpret_cast<const unsigned char*>(origin.file.data()), origin.file.size());
            p.Bytes(reinterpret_cast<const unsigned char*>(origin.dataTime.data()),
                    origin.dataTime.size());
            auto r = m_conn.Query("INSERT INTO kelvo_site_origin(id, file, data_time) VALUES (1, "
                                  "convert_from($1::bytea, 'UTF8'), convert_from($2::bytea, "
                                  "'UTF8')) ON CONFLICT (id) DO UPDATE SET file = "
                                  "excluded.file, data_time = excluded.data_time",
                                  p);
            if (!r)
                return r.Failed();
            return {};
        });
    }

    Result<std::optional<SiteListOrigin>> Origin() override
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<std::optional<SiteListOrigin>> {
            auto r = m_conn.Query("SELECT file, data_time FROM kelvo_site_origin WHERE id = 1");
            if (!r)
                return r.Failed();
            if (PQntuples(r->get()) == 0)
                return std::optional<SiteListOrigin>();
            return std::optional<SiteListOrigin>(
                SiteListOrigin{TextAt(r->get(), 0, 0), TextAt(r->get(), 0, 1)});
        });
    }

    Result<std::vector<KindCount>> CountByKind() override
    {
        std::lock_guard lock(m_mutex);
        return m_conn.Run([&]() -> Result<std::vector<KindCount>> {
            auto r = m_conn.Query("SELECT devkeys, count(*) AS n FROM kelvo_sites GROUP BY "
                                  "devkeys ORDER BY n DESC, devkeys COLLATE \"C\"");
            if (!r)
                return r.Failed();
            std::vector<KindCount> out;
            out.reserve(static_cast<std::size_t>(PQntuples(r->get())));
            for (int row = 0; row < PQntuples(r->get()); ++row)
                out.push_back({TextAt(r->get(), row, 0), Int8At(r->get(), row, 1)});
            return out;
        });
    }

    using Storage::ReplaceSites;
    Result<void> ReplaceSites(const std::vector<Site>& sites,
                              const std::function<std::string_view()>& image,
                              const std::function<void(std::size_t)>& progress,
                              const std::function<void()>& waiting) override
    {
        for (const Site& s : sites) {
            for (const std::string* text :
                 {&s.title, &s.description, &s.imageName, &s.devKeys, &s.source, &s.direction})
                if (text->find('\0') != std::string::npos)
                    return Fail("site " + std::to_string(s.key) +
                                ": PostgreSQL text cannot hold a NUL character");
        }
        std::lock_guard lock(m_mutex);
        if (auto ensured = m_conn.Ensure(); !ensured)
            return ensured;
        // A new table, filled and indexed, then put in the old one's place: readers see the old
        // sites until the commit, and nothing changes when anything fails. The table is the
        // transaction's own, so a failure or a client cut off leaves none behind. One import at a
        // time, by the lock taken first.
        // Per schema: imports into other schemas of the same database need not wait on this one.
        const std::string key =
            std::to_string(ImportLockClass) + ", hashtext(coalesce(current_schema(), ''))";
        if (auto begun = m_conn.Exec("BEGIN"); !begun)
            return Abort(begun);
        auto locked = m_conn.Query("SELECT pg_try_advisory_xact_lock(" + key + ")");
        if (!locked)
            return Abort(locked.Failed());
        // A boolean in the binary format: one byte, 1 for true.
        if (PQntuples(locked->get()) != 1 || PQgetlength(locked->get(), 0, 0) != 1 ||
            PQgetvalue(locked->get(), 0, 0)[0] != 1) {
            if (waiting)
                waiting();
            if (auto waited = m_conn.Exec("SELECT pg_advisory_xact_lock(" + key + ")"); !waited)
                return Abort(waited);
        }
        const std::string begin = "SET LOCAL maintenance_work_mem = '256MB'; DROP TABLE IF EXISTS "
                                  "kelvo_sites_next; " +
                                  SitesTableSql("kelvo_sites_next");
        if (auto begun = m_conn.Exec(begin); !begun)
            return Abort(begun);
        if (auto copied = Copy(sites, progress); !copied)
            return Abort(copied);
        if (auto indexed = m_conn.Exec("ALTER TABLE kelvo_sites_next ADD CONSTRAINT "
                                       "kelvo_sites_pkey_next PRIMARY KEY (key)");
            !indexed)
            return Abort(indexed);
        // The new version, and the image under it in place of the one before: readers see
        // either only at the commit. Only imports write the version, one at a time (the lock
        // above), so the two cannot part.
        if (auto versioned = m_conn.Exec("UPDATE kelvo_site_list SET version = version + 1;"
                                         "DELETE FROM kelvo_site_image");
            !versioned)
            return Abort(versioned);
        if (auto stored = WriteImage(image ? image() : std::string_view()); !stored)
            return Abort(stored);
        const std::string swap =
            "DROP TABLE kelvo_sites;"
            "ALTER TABLE kelvo_sites_next RENAME TO kelvo_sites;"
            "ALTER INDEX kelvo_sites_pkey_next RENAME TO kelvo_sites_pkey;"
            "DELETE FROM kelvo_imports;"
            // The commit's time, not the transaction's start (now()): an import may wait long.
            "INSERT INTO kelvo_imports(at, sites) "
            "VALUES(extract(epoch FROM clock_timestamp())::bigint, " +
            std::to_string(sites.size()) +
            ");"
            "NOTIFY " +
            std::string(ListChannel) + ";COMMIT;";
        if (auto swapped = m_conn.Exec(swap); !swapped)
            return Abort(swapped);
        // The planner's figures for the new table; the sites are in whether or not it runs.
        (void)m_conn.Exec("ANALYZE kelvo_sites");
        return {};
    }

    // The local store is null and the shared one set; MakeAccounts in the service chooses by that.
    AccountKeeping Accounts() override { return {nullptr, m_accounts}; }
    std::uint64_t Reconnects() const override { return PgReconnects(); }

    Result<std::unique_ptr<SiteListSource>> OpenSiteListSource() override
    {
        auto source = std::make_unique<PgListSource>(m_url);
        if (auto opened = source->Open(); !opened)
            return opened.Failed();
        return std::unique_ptr<SiteListSource>(std::move(source));
    }

private:
    Result<void> WriteImage(std::string_view image)
    {
        for (std::size_t at = 0, part = 0; at < image.size(); at += ImagePartBytes, ++part) {
            const std::string_view bytes = image.substr(at, ImagePartBytes);
            PgParams p;
            p.Int4(static_cast<std::int32_t>(part));
            p.Int8(static_cast<std::int64_t>(image.size()));
            p.Bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            p.Int8(ImageChecksum(bytes));
            if (auto written =
                    m_conn.Query("INSERT INTO kelvo_site_image(version, part, total, "
                                 "bytes, checksum) SELECT version, $1::integer, "
                                 "$2::bigint, $3::bytea, $4::bigint FROM kelvo_site_list",
                                 p);
                !written)
                return Fail("site index image: " + written.Error());
        }
        return {};
    }

    // The rows into kelvo_sites_next, in COPY's text format.
    Result<void> Copy(const std::vector<Site>& sites,
                      const std::function<void(std::size_t)>& progress)
    {
        PGconn* conn = m_conn.Raw();
        PgResult copy(PQexec(
            conn,
            (std::string("COPY kelvo_sites_next(") + WrittenColumns + ") FROM STDIN").c_str()));
        if (!copy || PQresultStatus(copy.get()) != PGRES_COPY_IN)
            return Fail(PgError(conn));
        std::string buffer;
        std::size_t done = 0;
        const auto flush = [&] {
            const bool ok =
                PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) == 1;
            buffer.clear();
            return ok;
        };
        for (const Site& s : sites) {
            AppendNumber(buffer, s.key);
            buffer += '\t';
            AppendNumber(buffer, s.wireId);
            buffer += '\t';
            AppendNumber(buffer, s.groupId);
            buffer += '\t';
            AppendNumber(buffer, s.latitude);
            buffer += '\t';
            AppendNumber(buffer, s.longitude);
            for (const std::string* text :
                 {&s.title, &s.description, &s.imageName, &s.devKeys, &s.source, &s.direction}) {
                buffer += '\t';
                AppendCopyText(buffer, *text);
            }
            buffer += '\n';
            if (buffer.size() >= CopyBatchBytes && !flush())
                break;
            if (++done % 4096 == 0 && progress)
                progress(done);
        }
        const bool sent = (buffer.empty() || flush()) && done == sites.size();
        const bool ended = PQputCopyEnd(conn, sent ? nullptr : "the import stopped") == 1;
        PgResult copied(PQgetResult(conn));
        const bool copyOk = copied && PQresultStatus(copied.get()) == PGRES_COMMAND_OK;
        while (PgResult more{PQgetResult(conn)}) {
        }
        if (!sent || !ended || !copyOk)
            return Fail(PgError(conn));
        if (progress)
            progress(done);
        return {};
    }

    // The rollback also drops a half-filled kelvo_sites_next and gives up the advisory lock.
    Result<void> Abort(Result<void> failed)
    {
        m_conn.Rollback();
        return failed;
    }

    // Declared ahead of the members that are initialised from it, as members are made in this
    // order.
    std::string m_url;
    std::string m_shown;
    std::mutex m_mutex;
    PgConnection m_conn;
    std::shared_ptr<SharedAccountStore> m_accounts;
};

} // namespace

// Open runs before anyone else can hold the object, which is why it takes no mutex.
Result<std::unique_ptr<Storage>> OpenPgStorage(const std::string& url)
{
    auto storage = std::make_unique<PgStorage>(url);
    if (auto opened = storage->Open(); !opened)
        return opened.Failed();
    return std::unique_ptr<Storage>(std::move(storage));
}

} // namespace kelvo
