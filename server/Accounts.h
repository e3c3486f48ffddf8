#pragma once
// Guest accounts: issued on request with a random password, logged on by name and password,
// checked on every location request. User ids are the protocol's 16-bit field (1..32767);
// idle accounts expire and their ids are used again.
//
// Kept in this process (SQLite: loaded at start, saved on change), or shared through the
// database by every instance over it (PostgreSQL): then the database decides which id is free,
// and this process keeps a cache of the accounts it has checked, which it trusts only while no
// other instance can have given the id out again.

#include "server/SiteStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct AccountPolicy
{
    std::int64_t idleSeconds = 24 * 3600;  // a logged-on account unused this long expires
    std::int64_t pendingSeconds = 10 * 60; // an issued account never logged on expires sooner
    std::function<std::int64_t()> clock;   // seconds; the system clock when empty
    // Shared accounts: how stale the database's last-use time may get before a check writes it.
    // A cached account is trusted for its idle time less this, so that it is never trusted
    // after another instance may have seen it expire.
    std::int64_t touchSeconds = 60;
};

/// Why an account call gave nothing.
enum class AccountFailure {
    None,
    Refused,  // no such live account, wrong password; or (Issue) every user id in use
    Database, // the shared database did not answer
};

/// An account as the shared database holds it.
struct StoredAccount
{
    AccountRecord record;
    std::int64_t lastUsed = 0;
};

/// The database side of shared accounts; called from any server thread.
class SharedAccountStore
{
public:
    enum class Outcome { Done, NoRow, Failed };
    virtual ~SharedAccountStore() = default;

    /// Gives `record` (its id aside) the first user id, from `startId` on and round, that no
    /// live account holds, atomically against every other instance: an account is live when
    /// used within `idleSeconds` (logged on) or `pendingSeconds` (never logged on) of `now`.
    /// NoRow when every id is held.
    virtual Outcome Claim(const AccountRecord& record, std::int64_t now, std::int64_t idleSeconds,
                          std::int64_t pendingSeconds, int startId, int& id) = 0;
    virtual Outcome Fetch(int id, StoredAccount& out) = 0;
    /// Marks the account logged on and used at `now`, if the id still holds this account
    /// (same hash); NoRow otherwise.
    virtual Outcome MarkLoggedOn(int id, const std::array<unsigned char, 32>& hash,
                                 std::int64_t now) = 0;
    /// Moves the account's last use to `now` (never back), if the id still holds it; NoRow
    /// otherwise.
    virtual Outcome Touch(int id, const std::array<unsigned char, 32>& hash, std::int64_t now) = 0;
};

struct IssuedAccount
{
    int id = 0;
    std::string name;
    std::string password;
};

class Accounts final
{
public:
    static constexpr int MaxUserId = 32767;

    /// `save` persists a changed account (may be empty); `loaded` restores earlier ones, whose
    /// idle time starts afresh.
    Accounts(AccountPolicy policy, std::function<void(const AccountRecord&)> save,
             const std::vector<AccountRecord>& loaded = {});
    /// Accounts shared through `store` with every other instance over the same database.
    Accounts(std::shared_ptr<SharedAccountStore> store, AccountPolicy policy);
    ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    /// A new guest account; nullopt when every user id is held by a live account.
    std::optional<IssuedAccount> Issue();
    /// The user id when name and password match a live account.
    std::optional<int> Logon(std::string_view name, std::string_view password);
    /// True when the user id is a live, logged-on account with this password.
    bool Check(std::int64_t userId, std::string_view password);

    /// The same, telling a refusal from a database failure.
    std::optional<IssuedAccount> Issue(AccountFailure& failure);
    std::optional<int> Logon(std::string_view name, std::string_view password,
                             AccountFailure& failure);
    bool Check(std::int64_t userId, std::string_view password, AccountFailure& failure);

    /// The password alphabet: printable, URL-unfriendly characters included ("&", "=", "%",
    /// "#", "?"), no blank and no "+".
    static std::string_view PasswordAlphabet();
    static constexpr int PasswordLength = 24; // 24 symbols of 72: 148 bits

private:
    struct Slot;
    std::int64_t Now() const;
    bool Live(const Slot& slot, std::int64_t now) const;
    std::int64_t LimitOf(bool loggedOn) const;
    std::optional<IssuedAccount> IssueShared(AccountFailure& failure);
    std::optional<int> LogonShared(int id, std::string_view password, AccountFailure& failure);
    bool CheckShared(int id, std::string_view password, AccountFailure& failure);

    AccountPolicy m_policy;
    std::function<void(const AccountRecord&)> m_save;
    std::shared_ptr<SharedAccountStore> m_store;
    mutable std::shared_mutex m_mutex;
    std::unique_ptr<Slot[]> m_slots; // index = user id; 0 unused
    int m_next = 1;                  // where the search for a free id starts: ids rotate
};

} // namespace kelvo
