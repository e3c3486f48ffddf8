#include "Accounts.h"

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
std::array<unsigned char, 32> HashOf(std::string_view password, const std::array<unsigned char, 16>& salt)
{
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), salt.data(), salt.size());
    return out;
}

std::string NameOf(int id) { return "guest" + std::to_string(id); }

} // namespace

struct Accounts::Slot
{
    bool used = false;
    AccountRecord record;
    std::atomic<std::int64_t> lastUsed{0};
};

Accounts::Accounts(AccountPolicy policy, std::function<void(const AccountRecord&)> save,
                   const std::vector<AccountRecord>& loaded)
    : m_policy(std::move(policy))
    , m_save(std::move(save))
    , m_slots(new Slot[MaxUserId + 1])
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

Accounts::~Accounts() = default;

std::string_view Accounts::PasswordAlphabet() { return Alphabet; }

std::int64_t Accounts::Now() const
{
    if (m_policy.clock)
        return m_policy.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Accounts::Live(const Slot& slot, std::int64_t now) const
{
    if (!slot.used)
        return false;
    const std::int64_t limit = slot.record.loggedOn ? m_policy.idleSeconds : m_policy.pendingSeconds;
    return now - slot.lastUsed.load(std::memory_order_relaxed) <= limit;
}

std::optional<IssuedAccount> Accounts::Issue()
{
    IssuedAccount issued;
    issued.password.resize(PasswordLength);
    for (char& c : issued.password)
        c = Alphabet[randombytes_uniform(static_cast<std::uint32_t>(Alphabet.size()))];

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
        if (id == 0)
            return std::nullopt;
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

std::optional<int> Accounts::Logon(std::string_view name, std::string_view password)
{
    // Names are "guest<id>"; anything else cannot be one of ours.
    if (name.size() < 6 || name.substr(0, 5) != "guest")
        return std::nullopt;
    int id = 0;
    for (const char c : name.substr(5)) {
        if (c < '0' || c > '9' || id > MaxUserId)
            return std::nullopt;
        id = id * 10 + (c - '0');
    }
    if (id < 1 || id > MaxUserId || name != NameOf(id))
        return std::nullopt;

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
    return id;
}

bool Accounts::Check(std::int64_t userId, std::string_view password)
{
    if (userId < 1 || userId > MaxUserId)
        return false;
    std::shared_lock lock(m_mutex);
    Slot& slot = m_slots[userId];
    const std::int64_t now = Now();
    if (!slot.record.loggedOn || !Live(slot, now))
        return false;
    const auto hash = HashOf(password, slot.record.salt);
    if (sodium_memcmp(hash.data(), slot.record.hash.data(), hash.size()) != 0)
        return false;
    slot.lastUsed.store(now, std::memory_order_relaxed);
    return true;
}

} // namespace kelvo
