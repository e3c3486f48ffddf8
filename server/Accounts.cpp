#include "server/Accounts.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace kelvo {
namespace {

constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&=?#%!*:;@";
static_assert(Alphabet.size() == 72);

// The passwords are 148-bit random secrets, so a slow password hash (crypto_pwhash) buys
// nothing against guessing and would cost milliseconds on every request; a keyed BLAKE2b with a
// per-account salt keeps the stored form useless to anyone who reads the database.
std::array<unsigned char, 32> HashOf(std::string_view password,
                                     const std::array<unsigned char, 16>& salt)
{
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       salt.data(), salt.size());
    return out;
}

std::string NameOf(int id)
{
    return "guest" + std::to_string(id);
}

} // namespace

struct Accounts::Slot
{
    bool used = false;
    AccountRecord record;
    std::atomic<std::int64_t> lastUsed{0};
    // Shared accounts: a time the database's last use is known to be at or after.
    std::atomic<std::int64_t> storedAt{0};
};

namespace {

// "guest<id>" to the id; 0 when the name cannot be one of ours.
int IdOfName(std::string_view name)
{
    if (name.size() < 6 || name.substr(0, 5) != "guest")
        return 0;
    int id = 0;
    for (const char c : name.substr(5)) {
        if (c < '0' || c > '9' || id > Accounts::MaxUserId)
            return 0;
        id = id * 10 + (c - '0');
    }
    if (id < 1 || id > Accounts::MaxUserId || name != NameOf(id))
        return 0;
    return id;
}

std::string NewPassword()
{
    std::string password(Accounts::PasswordLength, ' ');
    for (char& c : password)
        c = Alphabet[randombytes_uniform(static_cast<std::uint32_t>(Alphabet.size()))];
    return password;
}

bool SameHash(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b)
{
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

Accounts::Accounts(AccountPolicy policy, std::function<void(const AccountRecord&)> save,
                   const std::vector<AccountRecord>& loaded)
    : m_policy(std::move(policy)), m_save(std::move(save)), m_slots(new Slot[MaxUserId + 1])
{
    if (sodium_init() < 0)
        std::abort(); // libsodium cannot work without its random source; nothing would be safe
    const std::int64_t now = Now();
    for (const AccountRecord& a : loaded) {
        if (a.id < 1 || a.id > MaxUserId)
            continue;
        Slot& slot = m_slots[a.id];
        slot.used = true;
        slot.record = a;
        slot.lastUsed = now;
    }
}

Accounts::Accounts(std::shared_ptr<SharedAccountStore> store, AccountPolicy policy)
    : m_policy(std::move(policy)), m_store(std::move(store)), m_slots(new Slot[MaxUserId + 1])
{
    if (sodium_init() < 0)
        std::abort(); // libsodium cannot work without its random source; nothing would be safe
}

Accounts::~Accounts() = default;

std::string_view Accounts::PasswordAlphabet()
{
    return Alphabet;
}

std::int64_t Accounts::Now() const
{
    if (m_policy.clock)
        return m_policy.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t Accounts::LimitOf(bool loggedOn) const
{
    return loggedOn ? m_policy.idleSeconds : m_policy.pendingSeconds;
}

bool Accounts::Live(const Slot& slot, std::int64_t now) const
{
    if (!slot.used)
        return false;
    return now - slot.lastUsed.load(std::memory_order_relaxed) <= LimitOf(slot.record.loggedOn);
}

std::optional<IssuedAccount> Accounts::Issue()
{
    AccountFailure ignored;
    return Issue(ignored);
}

std::optional<int> Accounts::Logon(std::string_view name, std::string_view password)
{
    AccountFailure ignored;
    return Logon(name, password, ignored);
}

bool Accounts::Check(std::int64_t userId, std::string_view password)
{
    AccountFailure ignored;
    return Check(userId, password, ignored);
}

std::optional<IssuedAccount> Accounts::Issue(AccountFailure& failure)
{
    failure = AccountFailure::None;
    if (m_store)
        return IssueShared(failure);
    IssuedAccount issued;
    issued.password = NewPassword();

    AccountRecord record;
    {
        std::unique_lock lock(m_mutex);
        const std::int64_t now = Now();
        int id = 0;
        for (int tried = 0; tried < MaxUserId; ++tried) {
            const int candidate = (m_next - 1 + tried) % MaxUserId + 1;
            if (!Live(m_slots[candidate], now)) {
                id = candidate;
                break;
            }
        }
        if (id == 0) {
            failure = AccountFailure::Refused;
            return std::nullopt;
        }
        m_next = id % MaxUserId + 1;
        Slot& slot = m_slots[id];
        slot.used = true;
        slot.record = AccountRecord{};
        slot.record.id = id;
        slot.record.name = NameOf(id);
        randombytes_buf(slot.record.salt.data(), slot.record.salt.size());
        slot.record.hash = HashOf(issued.password, slot.record.salt);
        slot.record.issuedAt = now;
        slot.lastUsed = now;
        record = slot.record;
        issued.id = id;
        issued.name = record.name;
    }
    if (m_save)
        m_save(record);
    return issued;
}

std::optional<int> Accounts::Logon(std::string_view name, std::string_view password,
                                   AccountFailure& failure)
{
    // Names are "guest<id>"; anything else cannot be one of ours.
    failure = AccountFailure::Refused;
    const int id = IdOfName(name);
    if (id == 0)
        return std::nullopt;
    if (m_store)
        return LogonShared(id, password, failure);

    AccountRecord record;
    bool firstLogon = false;
    {
        std::unique_lock lock(m_mutex);
        Slot& slot = m_slots[id];
        const std::int64_t now = Now();
        if (!Live(slot, now))
            return std::nullopt;
        const auto hash = HashOf(password, slot.record.salt);
        if (sodium_memcmp(hash.data(), slot.record.hash.data(), hash.size()) != 0)
            return std::nullopt;
        slot.lastUsed = now;
        firstLogon = !slot.record.loggedOn;
        slot.record.loggedOn = true;
        record = slot.record;
    }
    if (firstLogon && m_save)
        m_save(record);
    failure = AccountFailure::None;
    return id;
}

bool Accounts::Check(std::int64_t userId, std::string_view password, AccountFailure& failure)
{
    failure = AccountFailure::Refused;
    if (userId < 1 || userId > MaxUserId)
        return false;
    if (m_store)
        return CheckShared(static_cast<int>(userId), password, failure);
    std::shared_lock lock(m_mutex);
    Slot& slot = m_slots[userId];
    const std::int64_t now = Now();
    if (!slot.record.loggedOn || !Live(slot, now))
        return false;
    const auto hash = HashOf(password, slot.record.salt);
    if (sodium_memcmp(hash.data(), slot.record.hash.data(), hash.size()) != 0)
        return false;
    slot.lastUsed.store(now, std::memory_order_relaxed);
    failure = AccountFailure::None;
    return true;
}

std::optional<IssuedAccount> Accounts::IssueShared(AccountFailure& failure)
{
    IssuedAccount issued;
    issued.password = NewPassword();
    AccountRecord record;
    randombytes_buf(record.salt.data(), record.salt.size());
    record.hash = HashOf(issued.password, record.salt);
    const std::int64_t now = Now();
    record.issuedAt = now;
    int start = 1;
    {
        std::shared_lock lock(m_mutex);
        start = m_next;
    }
    int id = 0;
    switch (m_store->Claim(record, now, m_policy.idleSeconds, m_policy.pendingSeconds, start, id)) {
    case SharedAccountStore::Outcome::Failed:
        failure = AccountFailure::Database;
        return std::nullopt;
    case SharedAccountStore::Outcome::NoRow:
        failure = AccountFailure::Refused;
        return std::nullopt;
    case SharedAccountStore::Outcome::Done:
        break;
    }
    record.id = id;
    record.name = NameOf(id);
    {
        std::unique_lock lock(m_mutex);
        m_next = id % MaxUserId + 1;
        Slot& slot = m_slots[id];
        slot.used = true;
        slot.record = record;
        slot.lastUsed = now;
        slot.storedAt = now;
    }
    issued.id = id;
    issued.name = record.name;
    failure = AccountFailure::None;
    return issued;
}

std::optional<int> Accounts::LogonShared(int id, std::string_view password, AccountFailure& failure)
{
    StoredAccount stored;
    const auto fetched = m_store->Fetch(id, stored);
    if (fetched != SharedAccountStore::Outcome::Done) {
        failure = fetched == SharedAccountStore::Outcome::Failed ? AccountFailure::Database
                                                                 : AccountFailure::Refused;
        return std::nullopt;
    }
    const std::int64_t now = Now();
    if (now - stored.lastUsed > LimitOf(stored.record.loggedOn) ||
        !SameHash(HashOf(password, stored.record.salt), stored.record.hash))
        return std::nullopt;
    const auto marked = m_store->MarkLoggedOn(id, stored.record.hash, now);
    if (marked != SharedAccountStore::Outcome::Done) {
        failure = marked == SharedAccountStore::Outcome::Failed ? AccountFailure::Database
                                                                : AccountFailure::Refused;
        return std::nullopt;
    }
    {
        std::unique_lock lock(m_mutex);
        Slot& slot = m_slots[id];
        slot.used = true;
        slot.record = stored.record;
        slot.record.loggedOn = true;
        slot.lastUsed = now;
        slot.storedAt = now;
    }
    failure = AccountFailure::None;
    return id;
}

bool Accounts::CheckShared(int id, std::string_view password, AccountFailure& failure)
{
    const std::int64_t now = Now();
    // Trusted while no other instance can have seen the account expire: the database's last
    // use lags this process's by at most touchSeconds.
    const std::int64_t trusted = m_policy.idleSeconds - m_policy.touchSeconds;
    Slot& slot = m_slots[id];
    bool hit = false;
    std::array<unsigned char, 32> hash{};
    {
        std::shared_lock lock(m_mutex);
        if (slot.used && slot.record.loggedOn &&
            now - slot.lastUsed.load(std::memory_order_relaxed) <= trusted) {
            if (!SameHash(HashOf(password, slot.record.salt), slot.record.hash))
                return false;
            hit = true;
            hash = slot.record.hash;
        }
    }
    if (hit) {
        if (now - slot.storedAt.load(std::memory_order_relaxed) >= m_policy.touchSeconds) {
            const auto touched = m_store->Touch(id, hash, now);
            if (touched == SharedAccountStore::Outcome::Failed) {
                failure = AccountFailure::Database;
                return false;
            }
            if (touched == SharedAccountStore::Outcome::NoRow) {
                std::unique_lock lock(m_mutex);
                slot.used = false;
                return false;
            }
            slot.storedAt.store(now, std::memory_order_relaxed);
        }
        slot.lastUsed.store(now, std::memory_order_relaxed);
        failure = AccountFailure::None;
        return true;
    }

    StoredAccount stored;
    const auto fetched = m_store->Fetch(id, stored);
    if (fetched != SharedAccountStore::Outcome::Done) {
        failure = fetched == SharedAccountStore::Outcome::Failed ? AccountFailure::Database
                                                                 : AccountFailure::Refused;
        return false;
    }
    if (!stored.record.loggedOn || now - stored.lastUsed > m_policy.idleSeconds ||
        !SameHash(HashOf(password, stored.record.salt), stored.record.hash))
        return false;
    std::int64_t storedAt = stored.lastUsed;
    if (now - stored.lastUsed >= m_policy.touchSeconds) {
        const auto touched = m_store->Touch(id, stored.record.hash, now);
        if (touched != SharedAccountStore::Outcome::Done) {
            failure = touched == SharedAccountStore::Outcome::Failed ? AccountFailure::Database
                                                                     : AccountFailure::Refused;
            return false;
        }
        storedAt = now;
    }
    {
        std::unique_lock lock(m_mutex);
        slot.used = true;
        slot.record = stored.record;
        slot.lastUsed = now;
        slot.storedAt = storedAt;
    }
    failure = AccountFailure::None;
    return true;
}

} // namespace kelvo
