#pragma once
// Guest accounts: issued on request with a random password, logged on by name and password,
// checked on every location request. User ids are the protocol's 16-bit field (1..32767).
// A client logs on once per run and never logs off, so an account that has logged on never
// expires by time alone: only when every id is held is the one idle the longest given out
// again, and only once it has been idle for the idle time. An account issued and never logged
// on is free again after the pending time.
//
// Two kinds, one interface: accounts kept by this process (loaded at start, saved on change),
// or shared through the database by every instance over it: then the database decides which
// id is free, and this process keeps a cache of the accounts it has checked, which it trusts
// only while no other instance can have given the id out again. A failure of a call is the
// shared database not answering; a refusal is a value.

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
    std::int64_t idleSeconds = 720 * 3600;
    std::int64_t pendingSeconds = 10 * 60; // an issued account never logged on expires sooner
    std::function<std::int64_t()> clock;   // seconds; the system clock when empty
    // Shared accounts: how stale the database's last-use time may get before a check writes it.
    // A cached account is trusted for its idle time less this, so that it is never trusted
    // after another instance may have seen it expire.
    std::int64_t touchSeconds = 60;
};

struct IssuedAccount
{
    int id = 0;
    std::string name;
    std::string password;
};

class Accounts
{
public:
    static constexpr int MaxUserId = 32767;
    static constexpr int PasswordLength = 25; // 25 symbols of 66: 151 bits

    virtual ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    /// A new guest account; nullopt when every user id is held by a live account. Fails, with
    /// nothing issued, when the account cannot be saved.
    virtual Result<std::optional<IssuedAccount>> Issue() = 0;
    /// The user id when name and password match a live account; nullopt when refused.
    virtual Result<std::optional<int>> Logon(std::string_view name, std::string_view password) = 0;
    /// True when the user id is a live, logged-on account with this password.
    virtual Result<bool> Check(std::int64_t userId, std::string_view password) = 0;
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

    Result<std::optional<IssuedAccount>> Issue() override;
    Result<std::optional<int>> Logon(std::string_view name, std::string_view password) override;
    Result<bool> Check(std::int64_t userId, std::string_view password) override;
    Result<std::int64_t> LiveCount() override;

private:
    bool Live(const Slot& slot, std::int64_t now) const;
    /// A free id from m_next on, else the logged-on account idle the longest if it has been idle
    /// the idle time; 0 when none.
    int FreeId(std::int64_t now) const;

    Save m_save;
};

/// Accounts shared through `store` with every other instance over the same database.
class SharedAccounts final : public Accounts
{
public:
    SharedAccounts(std::shared_ptr<SharedAccountStore> store, AccountPolicy policy);

    Result<std::optional<IssuedAccount>> Issue() override;
    Result<std::optional<int>> Logon(std::string_view name, std::string_view password) override;
    Result<bool> Check(std::int64_t userId, std::string_view password) override;
    Result<std::int64_t> LiveCount() override;

private:
    Result<bool> CheckStored(int id, std::string_view password, std::int64_t now);
    void Remember(const AccountRecord& record, std::int64_t now, std::int64_t storedAt);

    std::shared_ptr<SharedAccountStore> m_store;
};

} // namespace kelvo
