#pragma once
// Guest accounts: issued on request with a random password, logged on by name and password,
// checked on every location request. User ids are the protocol's 16-bit field (1..32767);
// idle accounts expire and their ids are used again.

#include "SiteStore.h"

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
    ~Accounts();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    /// A new guest account; nullopt when every user id is held by a live account.
    std::optional<IssuedAccount> Issue();
    /// The user id when name and password match a live account.
    std::optional<int> Logon(std::string_view name, std::string_view password);
    /// True when the user id is a live, logged-on account with this password.
    bool Check(std::int64_t userId, std::string_view password);

    /// The password alphabet: printable, URL-unfriendly characters included ("&", "=", "%",
    /// "#", "?"), no blank and no "+".
    static std::string_view PasswordAlphabet();
    static constexpr int PasswordLength = 24; // 24 symbols of 72: 148 bits

private:
    struct Slot;
    std::int64_t Now() const;
    bool Live(const Slot& slot, std::int64_t now) const;

    AccountPolicy m_policy;
    std::function<void(const AccountRecord&)> m_save;
    mutable std::shared_mutex m_mutex;
    std::unique_ptr<Slot[]> m_slots; // index = user id; 0 unused
    int m_next = 1;                  // where the search for a free id starts: ids rotate
};

} // namespace kelvo
