#pragma once
// Where guest accounts are kept, apart from the rules that issue and check them (Accounts.h):
// by this process, loaded at start and saved on change (LocalAccountStore), or shared through
// the database by every instance over it (SharedAccountStore).

#include "server/Result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct AccountRecord
{
    int id = 0;
    std::string name;
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> hash{};
    std::int64_t issuedAt = 0;
    bool loggedOn = false;
    // Who it was issued to (GuestHolder: an IPv4 address or an IPv6 /64), counted against the
    // limit on accounts held at once; empty when nobody's.
    std::string holder;
};

/// Why no account was given out.
enum class GuestRefusal {
    None,
    EveryIdHeld, // every user id is held by a live account
    Held,        // the holder holds as many live, recently used accounts as it may
    Total,       // the whole service has given out as many new accounts as it may for now
};

/// The limits a new account must pass, beside a free id. Every limit is 0 when there is none.
struct IssueLimits
{
    // Accounts one holder may hold at once: issued and not yet expired, or logged on and used
    // within the idle time.
    int heldPerHolder = 0;
    // New accounts a minute for the whole service, `totalBurst` at once at most (a token bucket).
    double totalPerMinute = 0;
    double totalBurst = 0;
};

/// Accounts kept by this process alone: loaded at start, saved on change.
class LocalAccountStore
{
public:
    virtual ~LocalAccountStore() = default;
    virtual Result<std::vector<AccountRecord>> LoadAccounts() = 0;
    virtual Result<void> SaveAccount(const AccountRecord& account) = 0;
};

/// An account as the shared database holds it.
struct StoredAccount
{
    AccountRecord record;
    std::int64_t lastUsed = 0;
};

/// The database side of shared accounts; called from any server thread. A failure is the
/// database not answering; "no such row" is a value.
class SharedAccountStore
{
public:
    virtual ~SharedAccountStore() = default;

    struct Claimed
    {
        std::optional<int> id;
        GuestRefusal refused = GuestRefusal::None; // why there is no id
        // Refused as Total: when the service's bucket has its next account (other instances
        // only spend from it), so that claims until then may be refused without asking.
        std::int64_t nextAt = 0;
    };
    /// Gives `record` (its id aside) the first user id, from `startId` on and round, that no
    /// live account holds, atomically against every other instance: an account never logged on
    /// is live when used within `pendingSeconds` of `now`, one logged on always. When every id
    /// is held, the id of the logged-on account used longest ago, if that was `idleSeconds`
    /// or more before `now`. Refused first when the record's holder or the whole service is
    /// over its limit (counted over every instance); the service's bucket is spent only by an
    /// account given out.
    virtual Result<Claimed> Claim(const AccountRecord& record, std::int64_t now,
                                  std::int64_t idleSeconds, std::int64_t pendingSeconds,
                                  int startId, const IssueLimits& limits) = 0;
    /// nullopt when the id holds no account of ours.
    virtual Result<std::optional<StoredAccount>> Fetch(int id) = 0;
    /// Marks the account logged on and used at `now`, if the id still holds this account
    /// (same hash); false otherwise.
    virtual Result<bool> MarkLoggedOn(int id, const std::array<unsigned char, 32>& hash,
                                      std::int64_t now) = 0;
    /// Moves the account's last use to `now` (never back), if the id still holds it; false
    /// otherwise.
    virtual Result<bool> Touch(int id, const std::array<unsigned char, 32>& hash,
                               std::int64_t now) = 0;
    /// How many accounts are live at `now`, by the rule of Claim.
    virtual Result<std::int64_t> CountLive(std::int64_t now, std::int64_t idleSeconds,
                                           std::int64_t pendingSeconds) = 0;
};

} // namespace kelvo
