#pragma once
// Guest accounts: issued on request with a random password, logged on by name and password,
// checked on every location request. User ids are the protocol's 16-bit field (1..32767).
// A client logs on once per run and never logs off, so an account that has logged on never
// expires by time alone: only when every id is held is the one idle the longest given out
// again, and only once it has been idle for the idle time. An account issued and never logged
// on is free again after the pending time. New accounts may be limited per holder (the
// address, or IPv6 /64, they were issued to) and for the whole service.
//
// Two kinds, one interface: accounts kept by this process (loaded at start, saved on change),
// or shared through the database by every instance over it: then the database decides which
// id is free, and this process keeps a cache of the accounts it has checked, which it trusts
// only while no other instance can have given the id out again, and a short memory of the ids
// it holds no account for. A failure of a call is the shared database not answering; a refusal
// is a value. Only CheckQuickly is called on a server thread: it never waits on a database.

#include "server/AccountStore.h"
#include "server/Result.h"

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
    // A logged-on account unused this long may give its id to a new one once every id is held.
    // Hours, not weeks: a client whose id went to another logs on again by itself, and the ids
    // that somebody took in bulk and left idle come back the same day.
    std::int64_t idleSeconds = 6 * 3600;
    std::int64_t pendingSeconds = 10 * 60; // an issued account never logged on expires sooner
    std::function<std::int64_t()> clock;   // seconds; the system clock when empty
    // Shared accounts: how stale the database's last-use time may get before a check writes it.
    // A cached account is trusted for its idle time less this, so that it is never trusted
    // after another instance may have seen it expire.
    std::int64_t touchSeconds = 60;
    // Shared accounts: how long an id the database holds no logged-on account under is refused
    // from memory, so that a flood of made-up ids asks the database once per id and period.
    std::int64_t absentSeconds = 10;
    IssueLimits limits; // none by default
};

struct IssuedAccount
{
    int id = 0;
    std::string name;
    std::string password;
};

/// A new account, or why there is none.
struct Issued
{
    std::optional<IssuedAccount> account;
    GuestRefusal refused = GuestRefusal::None;
};

/// What a check can tell without waiting on a database.
struct QuickCheck
{
    enum class Verdict { Pass, Refuse, Ask }; // Ask: only the database can tell (Check)
    Verdict verdict = Verdict::Refuse;
    // Passed, and the database is due to hear of the use: StoreUse, off the server threads.
    bool storeUse = false;
};

class Accounts
{
public:
    static constexpr int MaxUserId = 32767;
    static constexpr int PasswordLength = 25; // 25 symbols of 66: 151 bits

    virtual ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    /// A new guest account for `holder` (GuestHolder; empty: nobody's); none when every user id
    /// is held by a live account or a limit refuses it. Fails, with nothing issued, when the
    /// account cannot be saved.
    virtual Result<Issued> Issue(const std::string& holder = {}) = 0;
    /// The user id when name and password match a live account; nullopt when refused.
    virtual Result<std::optional<int>> Logon(std::string_view name, std::string_view password) = 0;
    /// Check without waiting on a database: from what this process knows.
    virtual QuickCheck CheckQuickly(std::int64_t userId, std::string_view password) = 0;
    /// True when the user id is a live, logged-on account with this password; may wait on the
    /// database.
    virtual Result<bool> Check(std::int64_t userId, std::string_view password) = 0;
    /// Tells the database of the last use of an account that CheckQuickly passed with
    /// `storeUse`; may wait on it. A failure is tried again at a later use.
    virtual void StoreUse(std::int64_t userId);
    /// How many accounts are live now (for the metrics).
    virtual Result<std::int64_t> LiveCount() = 0;

    /// The password alphabet: letters, digits and "-._~", each of which stands unencoded in a
    /// URL query.
    static std::string_view PasswordAlphabet();

protected:
    struct Slot;
    explicit Accounts(AccountPolicy policy); // starts libsodium, once for the process
    std::int64_t Now() const;
    /// A new account with a fresh salt and password; its id and name are the caller's.
    static AccountRecord NewRecord(std::int64_t now, std::string& password);
    /// Whether `password` is the slot's account's; the caller holds m_mutex, shared or not.
    static bool Matches(Slot& slot, std::string_view password);
    /// Whether the slot's account counts against its holder's limit at `now`.
    bool Held(const Slot& slot, std::int64_t now) const;

    AccountPolicy m_policy;
    mutable std::shared_mutex m_mutex;
    std::unique_ptr<Slot[]> m_slots; // index = user id; 0 unused
    int m_next = 1;                  // where the search for a free id starts: ids rotate
};

/// Accounts kept by this process.
class LocalAccounts final : public Accounts
{
public:
    using Save = std::function<Result<void>(const AccountRecord&)>;
    /// `save` persists a changed account (may be empty); an account is answered only once it is
    /// saved. `loaded` restores earlier ones, whose idle time starts afresh.
    LocalAccounts(AccountPolicy policy, Save save, const std::vector<AccountRecord>& loaded = {});

    Result<Issued> Issue(const std::string& holder = {}) override;
    Result<std::optional<int>> Logon(std::string_view name, std::string_view password) override;
    QuickCheck CheckQuickly(std::int64_t userId, std::string_view password) override;
    Result<bool> Check(std::int64_t userId, std::string_view password) override;
    Result<std::int64_t> LiveCount() override;

private:
    bool Live(const Slot& slot, std::int64_t now) const;
    /// The refusal of the limits for `holder` at `now`, before an id is sought; the caller
    /// holds m_mutex.
    GuestRefusal Limited(const std::string& holder, std::int64_t now);
    /// A free id from m_next on, else the logged-on account idle the longest if it has been idle
    /// the idle time; 0 when none.
    int FreeId(std::int64_t now) const;

    Save m_save;
    // The whole service's bucket of new accounts (IssueLimits): tokens at m_tokensAt.
    double m_tokens = -1; // full at the first issue
    std::int64_t m_tokensAt = 0;
};

/// Accounts shared through `store` with every other instance over the same database.
class SharedAccounts final : public Accounts
{
public:
    SharedAccounts(std::shared_ptr<SharedAccountStore> store, AccountPolicy policy);

    Result<Issued> Issue(const std::string& holder = {}) override;
    Result<std::optional<int>> Logon(std::string_view name, std::string_view password) override;
    QuickCheck CheckQuickly(std::int64_t userId, std::string_view password) override;
    Result<bool> Check(std::int64_t userId, std::string_view password) override;
    void StoreUse(std::int64_t userId) override;
    Result<std::int64_t> LiveCount() override;

private:
    Result<bool> CheckStored(int id, std::string_view password, std::int64_t now);
    void Remember(const AccountRecord& record, std::int64_t now, std::int64_t storedAt);

    std::shared_ptr<SharedAccountStore> m_store;
    // Until when the service's bucket is known to be empty (Claimed::nextAt).
    std::atomic<std::int64_t> m_totalEmptyUntil{0};
};

} // namespace kelvo
