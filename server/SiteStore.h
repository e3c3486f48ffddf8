#pragma once
// The service's SQLite database: the sites (a table plus an R*Tree of their positions) and the
// guest accounts. One writer (`Database`, for set-up, import and accounts) and one read-only
// `SiteReader` per server thread.

#include "server/Storage.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo {

struct Site
{
    std::int64_t key = 0; // the site list's id, any positive 64-bit integer
    int wireId = 0;       // the 16-bit id sent to clients
    std::int64_t groupId = 0;
    double latitude = 0;
    double longitude = 0;
    std::string title;
    std::string description;
    std::string imageName; // bare picture file name, absolute http(s) URL, or empty
    std::string devKeys;   // kind of site, may be empty
};

struct NearSite
{
    Site site;
    std::int64_t distanceFeet = 0;
};

/// The rounded distance in feet from the query point to a candidate the index gave, or -1 when
/// it lies beyond `feet`: the one rule both backends apply.
std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon);

/// Puts a near query's sites in answer order (farthest first, ties by key) and drops a site that
/// two boxes gave twice (one on the 180th meridian may be stored at -180 and 180).
void SortNear(std::vector<NearSite>& sites);

struct AccountRecord
{
    int id = 0;
    std::string name;
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> hash{};
    std::int64_t issuedAt = 0;
    bool loggedOn = false;
};

/// Configures SQLite for this process once (before any connection): no allocation statistics,
/// which Debian's build would otherwise serialise every allocation on.
void InitSqlite();

/// Owns a prepared statement.
struct StatementDeleter
{
    void operator()(sqlite3_stmt* stmt) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
struct ConnectionDeleter
{
    void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

class Database final : public Storage
{
public:
    /// Opens (creating when missing) the database with its tables, in WAL mode. nullptr and
    /// `error` set on failure.
    static std::unique_ptr<Database> Open(const std::string& path, std::string& error);
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& Path() const override { return m_path; }

    std::int64_t SiteCount() override;

    bool ReplaceSites(const std::vector<Site>& sites,
                      const std::function<void(std::size_t)>& progress,
                      std::string& error) override;

    std::vector<AccountRecord> LoadAccounts(std::string& error) override;
    bool SaveAccount(const AccountRecord& account, std::string& error) override;

    /// A read-only SiteReader on the same file.
    std::unique_ptr<SiteQueries> OpenQueries(std::string& error) override;

private:
    explicit Database(std::string path, Connection connection);
    bool Exec(const char* sql, std::string& error);

    std::string m_path;
    Connection m_db;
    std::mutex m_mutex; // one writer connection shared by the server's threads
};

/// A read-only connection with its statements prepared once; one per server thread.
class SiteReader final : public SiteQueries
{
public:
    static std::unique_ptr<SiteReader> Open(const std::string& path, std::string& error);
    ~SiteReader() override;
    SiteReader(const SiteReader&) = delete;
    SiteReader& operator=(const SiteReader&) = delete;

    bool FindNear(double lat, double lon, double feet, std::int64_t groupId,
                  std::vector<NearSite>& out, std::string& error) override;

    bool GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit, std::vector<Site>& out,
                    std::string& error) override;

private:
    explicit SiteReader(Connection connection);

    Connection m_db;
    Statement m_near;
    Statement m_group;
};

} // namespace kelvo
