#include "server/Accounts.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelvo {
namespace {

// The characters that stand unencoded in a URL query (RFC 3986's unreserved ones), so that a
// client that puts the password into the URL as it is still logs on. Passwords issued before
// with a wider alphabet are only ever compared by their hash, and keep working.
constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
static_assert(Alphabet.size() == 66);

// The passwords are 151-bit random secrets, so a slow password hash (crypto_pwhash) buys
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

// A check's shortcut: a tag of a password that matched a slot's hash, together with that hash,
// under a key that this process draws at start and never shows. SipHash-2-4 with a 128-bit tag
// costs a fraction of the keyed BLAKE2b that every location request would otherwise take, and
// without the key the tag tells nothing of the password; a tag made for an earlier account on
// the slot never matches, that account's hash being another.
using Tag = std::array<unsigned char, crypto_shorthash_siphashx24_BYTES>;
std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES> g_tagKey{};

// False, with no tag, for a password longer than any this service issues.
bool TagOf(const std::array<unsigned char, 32>& hash, std::string_view password, Tag& tag)
{
    std::array<unsigned char, 32 + 64> in{};
    if (password.size() > in.size() - hash.size())
        return false;
    std::memcpy(in.data(), hash.data(), hash.size());
    // An empty password may be a view of nothing (a "password" without "="); memcpy from null is
    // undefined even for no bytes.
    if (!password.empty())
        std::memcpy(in.data() + hash.size(), password.data(), password.size());
    crypto_shorthash_siphashx24(tag.data(), in.data(), hash.size() + password.size(),
                                g_tagKey.data());
    return true;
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
    // Shared accounts: a time the database's last use is known to be at or after; when this
    // process last asked for it to be moved on (StoreUse); until when the database is known to
    // hold no logged-on account under the id.
    std::atomic<std::int64_t> storedAt{0};
    std::atomic<std::int64_t> storeAsked{0};
    std::atomic<std::int64_t> absentUntil{0};
    // The tag of the last password that matched (TagOf), zero when none; written by checks under
    // the shared lock, which all write the same one, since only the account's password matches.
    std::array<std::atomic<std::uint64_t>, 2> checked{};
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

// Written only when it changes: a store on every answer would move the slot's cache line
// between the threads' cores of a guest whose requests come on several connections.
template <typename Slot> void MarkUsed(Slot& slot, std::int64_t now)
{
    if (slot.lastUsed.load(std::memory_order_relaxed) != now)
        slot.lastUsed.store(now, std::memory_order_relaxed);
}

bool SameHash(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b)
{
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void StartSodium()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            std::abort(); // libsodium cannot work without its random source; nothing would be safe
        randombytes_buf(g_tagKey.data(), g_tagKey.size());
    });
}

} // namespace

Accounts::Accounts(AccountPolicy policy)
    : m_policy(std::move(policy)), m_slots(new Slot[MaxUserId + 1])
{
    StartSodium();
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

bool Accounts::Matches(Slot& slot, std::string_view password)
{
    Tag tag{};
    const bool tagged = TagOf(slot.record.hash, password, tag);
    std::array<std::uint64_t, 2> words{};
    if (tagged) {
        const std::array<std::uint64_t, 2> known{slot.checked[0].load(std::memory_order_relaxed),
                                                 slot.checked[1].load(std::memory_order_relaxed)};
        std::memcpy(words.data(), tag.data(), tag.size());
        if (sodium_memcmp(words.data(), known.data(), sizeof words) == 0)
            return true;
    }
    if (!SameHash(HashOf(password, slot.record.salt), slot.record.hash))
        return false;
    if (tagged) {
        slot.checked[0].store(words[0], std::memory_order_relaxed);
        slot.checked[1].store(words[1], std::memory_order_relaxed);
    }
    return true;
}

bool Accounts::Held(const Slot& slot, std::int64_t now) const
{
    if (!slot.used)
        return false;
    const std::int64_t idle = now - slot.lastUsed.load(std::memory_order_relaxed);
    return slot.record.loggedOn ? idle < m_policy.idleSeconds : idle <= m_policy.pendingSeconds;
}

void Accounts::StoreUse(std::int64_t) {}

AccountRecord Accounts::NewRecord(std::int64_t now, std::string& password)
{
    password = NewPassword();
    AccountRecord record;
    randombytes_buf(record.salt.data(), record.salt.size());
    record.hash = HashOf(password, record.salt);
    record.issuedAt = now;
    return record;
}

LocalAccounts::LocalAccounts(AccountPolicy policy, Save save,
                             const std::vector<AccountRecord>& loaded)
    : Accounts(std::move(policy)), m_save(std::move(save))
{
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

bool LocalAccounts::Live(const Slot& slot, std::int64_t now) const
{
    if (!slot.used)
        return false;
    return slot.record.loggedOn ||
           now - slot.lastUsed.load(std::memory_order_relaxed) <= m_policy.pendingSeconds;
}

int LocalAccounts::FreeId(std::int64_t now) const
{
    for (int tried = 0; tried < MaxUserId; ++tried) {
        const int candidate = (m_next - 1 + tried) % MaxUserId + 1;
        if (!Live(m_slots[candidate], now))
            return candidate;
    }
    int idlest = 0;
    std::int64_t oldest = 0;
    for (int id = 1; id <= MaxUserId; ++id) {
        if (!m_slots[id].record.loggedOn)
            continue; // issued moments ago: its owner is about to log on
        const std::int64_t used = m_slots[id].lastUsed.load(std::memory_order_relaxed);
        if (idlest == 0 || used < oldest) {
            idlest = id;
            oldest = used;
        }
    }
    return idlest != 0 && now - oldest >= m_policy.idleSeconds ? idlest : 0;
}

GuestRefusal LocalAccounts::Limited(const std::string& holder, std::int64_t now)
{
    const IssueLimits& limits = m_policy.limits;
    if (limits.heldPerHolder > 0 && !holder.empty()) {
        int held = 0;
        for (int id = 1; id <= MaxUserId; ++id)
            if (m_slots[id].record.holder == holder && Held(m_slots[id], now) &&
                ++held >= limits.heldPerHolder)
                return GuestRefusal::Held;
    }
    if (limits.totalPerMinute > 0) {
        const double burst = std::max(limits.totalBurst, 1.0);
        if (m_tokens < 0)
            m_tokens = burst;
        const auto seconds = static_cast<double>(std::max<std::int64_t>(now - m_tokensAt, 0));
        m_tokens = std::min(burst, m_tokens + seconds * limits.totalPerMinute / 60.0);
        m_tokensAt = std::max(m_tokensAt, now);
        if (m_tokens < 1.0)
            return GuestRefusal::Total;
    }
    return GuestRefusal::None;
}

Result<Issued> LocalAccounts::Issue(const std::string& holder)
{
    IssuedAccount issued;
    AccountRecord record;
    AccountRecord previous;
    std::int64_t previousUse = 0;
    const bool counted = m_policy.limits.totalPerMinute > 0;
    {
        std::unique_lock lock(m_mutex);
        const std::int64_t now = Now();
        if (const GuestRefusal refused = Limited(holder, now); refused != GuestRefusal::None)
            return Issued{std::nullopt, refused};
        const int id = FreeId(now);
        if (id == 0)
            return Issued{std::nullopt, GuestRefusal::EveryIdHeld};
        record = NewRecord(now, issued.password);
        record.id = id;
        record.name = NameOf(id);
        record.holder = holder;
        if (counted)
            m_tokens -= 1.0;
        Slot& slot = m_slots[id];
        previous = slot.used ? slot.record : AccountRecord{};
        previousUse = slot.lastUsed;
        // Held from here, so that no other request takes the id while it is being saved; its
        // password is known to nobody until it is answered.
        slot.used = true;
        slot.record = record;
        slot.lastUsed = now;
        issued.id = id;
        issued.name = record.name;
    }
    if (m_save) {
        if (auto saved = m_save(record); !saved) {
            // Not issued: the id holds what it held before, unless another issue took it since.
            std::unique_lock lock(m_mutex);
            Slot& slot = m_slots[record.id];
            if (SameHash(slot.record.hash, record.hash)) {
                slot.used = previous.id != 0;
                slot.record = previous;
                slot.lastUsed = previousUse;
            }
            if (counted)
                m_tokens += 1.0; // nothing given out
            return saved.Failed();
        }
    }
    {
        std::unique_lock lock(m_mutex);
        m_next = record.id % MaxUserId + 1;
    }
    return Issued{std::move(issued), GuestRefusal::None};
}

Result<std::optional<int>> LocalAccounts::Logon(std::string_view name, std::string_view password)
{
    // Names are "guest<id>"; anything else cannot be one of ours.
    const int id = IdOfName(name);
    if (id == 0)
        return std::optional<int>();
    AccountRecord record;
    bool firstLogon = false;
    {
        std::unique_lock lock(m_mutex);
        Slot& slot = m_slots[id];
        const std::int64_t now = Now();
        if (!Live(slot, now) || !SameHash(HashOf(password, slot.record.salt), slot.record.hash))
            return std::optional<int>();
        slot.lastUsed = now;
        firstLogon = !slot.record.loggedOn;
        slot.record.loggedOn = true;
        record = slot.record;
    }
    if (firstLogon && m_save) {
        if (auto saved = m_save(record); !saved) {
            // Not logged on: saved as never logged on, a restart would let it expire.
            std::unique_lock lock(m_mutex);
            Slot& slot = m_slots[id];
            if (SameHash(slot.record.hash, record.hash))
                slot.record.loggedOn = false;
            return saved.Failed();
        }
    }
    return std::optional(id);
}

QuickCheck LocalAccounts::CheckQuickly(std::int64_t userId, std::string_view password)
{
    QuickCheck refused;
    if (userId < 1 || userId > MaxUserId)
        return refused;
    std::shared_lock lock(m_mutex);
    Slot& slot = m_slots[userId];
    const std::int64_t now = Now();
    if (!slot.record.loggedOn || !Live(slot, now) || !Matches(slot, password))
        return refused;
    MarkUsed(slot, now);
    return {QuickCheck::Verdict::Pass, false};
}

Result<bool> LocalAccounts::Check(std::int64_t userId, std::string_view password)
{
    return CheckQuickly(userId, password).verdict == QuickCheck::Verdict::Pass;
}

Result<std::int64_t> LocalAccounts::LiveCount()
{
    std::shared_lock lock(m_mutex);
    const std::int64_t now = Now();
    std::int64_t live = 0;
    for (int id = 1; id <= MaxUserId; ++id)
        live += Live(m_slots[id], now) ? 1 : 0;
    return live;
}

SharedAccounts::SharedAccounts(std::shared_ptr<SharedAccountStore> store, AccountPolicy policy)
    : Accounts(std::move(policy)), m_store(std::move(store))
{
}

void SharedAccounts::Remember(const AccountRecord& record, std::int64_t now, std::int64_t storedAt)
{
    std::unique_lock lock(m_mutex);
    Slot& slot = m_slots[record.id];
    slot.used = true;
    slot.record = record;
    slot.lastUsed = now;
    slot.storedAt = storedAt;
    slot.absentUntil = 0;
}

Result<Issued> SharedAccounts::Issue(const std::string& holder)
{
    IssuedAccount issued;
    const std::int64_t now = Now();
    // A flood over the whole service's limit is refused here, not by the database each time.
    if (now < m_totalEmptyUntil.load(std::memory_order_relaxed))
        return Issued{std::nullopt, GuestRefusal::Total};
    AccountRecord record = NewRecord(now, issued.password);
    record.holder = holder;
    int start = 1;
    {
        std::shared_lock lock(m_mutex);
        start = m_next;
    }
    const auto claimed = m_store->Claim(record, now, m_policy.idleSeconds, m_policy.pendingSeconds,
                                        start, m_policy.limits);
    if (!claimed)
        return claimed.Failed();
    if (claimed->refused == GuestRefusal::Total)
        m_totalEmptyUntil.store(claimed->nextAt, std::memory_order_relaxed);
    if (!claimed->id)
        return Issued{std::nullopt, claimed->refused == GuestRefusal::None
                                        ? GuestRefusal::EveryIdHeld
                                        : claimed->refused};
    record.id = *claimed->id;
    record.name = NameOf(record.id);
    {
        std::unique_lock lock(m_mutex);
        m_next = record.id % MaxUserId + 1;
    }
    Remember(record, now, now);
    issued.id = record.id;
    issued.name = record.name;
    return Issued{std::move(issued), GuestRefusal::None};
}

Result<std::optional<int>> SharedAccounts::Logon(std::string_view name, std::string_view password)
{
    const int id = IdOfName(name);
    if (id == 0)
        return std::optional<int>();
    const auto fetched = m_store->Fetch(id);
    if (!fetched)
        return fetched.Failed();
    if (!*fetched)
        return std::optional<int>();
    AccountRecord record = (*fetched)->record;
    const std::int64_t now = Now();
    if ((!record.loggedOn && now - (*fetched)->lastUsed > m_policy.pendingSeconds) ||
        !SameHash(HashOf(password, record.salt), record.hash))
        return std::optional<int>();
    const auto marked = m_store->MarkLoggedOn(id, record.hash, now);
    if (!marked)
        return marked.Failed();
    if (!*marked)
        return std::optional<int>();
    record.loggedOn = true;
    Remember(record, now, now);
    return std::optional(id);
}

QuickCheck SharedAccounts::CheckQuickly(std::int64_t userId, std::string_view password)
{
    QuickCheck check;
    if (userId < 1 || userId > MaxUserId)
        return check;
    const int id = static_cast<int>(userId);
    const std::int64_t now = Now();
    // Trusted while no other instance can have given the id out again, which takes the
    // database's last use to be idleSeconds old; a margin of touchSeconds for the clocks.
    const std::int64_t trusted = m_policy.idleSeconds - m_policy.touchSeconds;
    Slot& slot = m_slots[id];
    std::shared_lock lock(m_mutex);
    if (!slot.used || !slot.record.loggedOn ||
        now - slot.storedAt.load(std::memory_order_relaxed) > trusted) {
        if (now < slot.absentUntil.load(std::memory_order_relaxed))
            return check; // asked a moment ago: no such account
        check.verdict = QuickCheck::Verdict::Ask;
        return check;
    }
    if (!Matches(slot, password))
        return check;
    MarkUsed(slot, now);
    check.verdict = QuickCheck::Verdict::Pass;
    // One StoreUse asked for per touchSeconds, whichever request comes first; one that was
    // dropped or failed is asked for again after as long.
    if (now - slot.storedAt.load(std::memory_order_relaxed) >= m_policy.touchSeconds) {
        std::int64_t asked = slot.storeAsked.load(std::memory_order_relaxed);
        check.storeUse = now - asked >= m_policy.touchSeconds &&
                         slot.storeAsked.compare_exchange_strong(asked, now);
    }
    return check;
}

Result<bool> SharedAccounts::Check(std::int64_t userId, std::string_view password)
{
    const QuickCheck quick = CheckQuickly(userId, password);
    if (quick.verdict == QuickCheck::Verdict::Pass && quick.storeUse)
        StoreUse(userId);
    if (quick.verdict != QuickCheck::Verdict::Ask)
        return quick.verdict == QuickCheck::Verdict::Pass;
    return CheckStored(static_cast<int>(userId), password, Now());
}

void SharedAccounts::StoreUse(std::int64_t userId)
{
    if (userId < 1 || userId > MaxUserId)
        return;
    Slot& slot = m_slots[userId];
    std::array<unsigned char, 32> hash{};
    std::int64_t used = 0;
    {
        std::shared_lock lock(m_mutex);
        if (!slot.used)
            return;
        hash = slot.record.hash;
        used = slot.lastUsed.load(std::memory_order_relaxed);
    }
    const auto touched = m_store->Touch(static_cast<int>(userId), hash, used);
    if (!touched)
        return; // asked for again at a use after touchSeconds
    std::unique_lock lock(m_mutex);
    if (!SameHash(slot.record.hash, hash))
        return; // another account on the id since
    if (!*touched) {
        slot.used = false; // given out again by another instance
        return;
    }
    if (slot.storedAt.load(std::memory_order_relaxed) < used)
        slot.storedAt.store(used, std::memory_order_relaxed);
}

// An account this process does not trust from its cache: the database decides.
Result<bool> SharedAccounts::CheckStored(int id, std::string_view password, std::int64_t now)
{
    const auto fetched = m_store->Fetch(id);
    if (!fetched)
        return fetched.Failed();
    if (!*fetched || !(*fetched)->record.loggedOn) {
        m_slots[id].absentUntil.store(now + m_policy.absentSeconds, std::memory_order_relaxed);
        return false;
    }
    const StoredAccount& stored = **fetched;
    if (!SameHash(HashOf(password, stored.record.salt), stored.record.hash)) {
        // Kept, so that the next wrong guesses are refused from memory.
        Remember(stored.record, stored.lastUsed, stored.lastUsed);
        return false;
    }
    std::int64_t storedAt = stored.lastUsed;
    if (now - stored.lastUsed >= m_policy.touchSeconds) {
        const auto touched = m_store->Touch(id, stored.record.hash, now);
        if (!touched)
            return touched.Failed();
        if (!*touched)
            return false;
        storedAt = now;
    }
    Remember(stored.record, now, storedAt);
    return true;
}

Result<std::int64_t> SharedAccounts::LiveCount()
{
    return m_store->CountLive(Now(), m_policy.idleSeconds, m_policy.pendingSeconds);
}

} // namespace kelvo
