/*
 * Finds out which client a request comes from and limits how fast that client may take new
 * accounts. Addresses are compared and stored as canonical text, so one client has one bucket.
 * Buckets refill only when they are looked at, without a timer, and one mutex guards them all.
 */
#include "server/GuestRate.h"

#include "server/Wire.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace kelvo {
namespace {

// Buckets kept before the full ones are dropped (a full bucket is the same as none); the
// next sweep waits for twice as many, so that sweeps cost O(1) a request.
constexpr std::size_t SweepAbove = 4096;

} // namespace

std::optional<std::string> CanonicalAddress(std::string_view text)
{
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(TrimBlanks(text)), ec);
    if (ec)
        return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::string ClientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies)
{
    const auto trusted = [&](const std::string& address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) !=
               trustedProxies.end();
    };
    std::string client = peer;
    // Walks the list from its end while the hop reached is trusted. With peer P, list "A, B, Q"
    // and P and Q trusted, the result is B; A is never looked at.
    while (trusted(client) && !forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        forwardedFor =
            comma == std::string_view::npos ? std::string_view{} : forwardedFor.substr(0, comma);
        const auto address = CanonicalAddress(entry);
        if (!address)
            break;
        client = *address;
    }
    return client;
}

// A burst below 1 is raised to 1, or no bucket could ever hold the whole token that Take needs.
GuestRateLimit::GuestRateLimit(double perMinute, double burst, Clock clock)
    : m_perSecond(perMinute / 60.0), m_burst(std::max(burst, 1.0)), m_clock(std::move(clock)),
      m_sweepAt(SweepAbove)
{
}

std::chrono::steady_clock::time_point GuestRateLimit::Now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

double GuestRateLimit::Refilled(const Bucket& bucket,
                                std::chrono::steady_clock::time_point now) const
{
    // Take reads the clock before it locks, so another thread may have stored a later time; a
    // negative span counts as zero.
    const double seconds = std::chrono::duration<double>(now - bucket.at).count();
    return std::min(m_burst, bucket.tokens + std::max(seconds, 0.0) * m_perSecond);
}

bool GuestRateLimit::Take(const std::string& address)
{
    const auto now = Now();
    std::lock_guard lock(m_mutex);
    if (m_buckets.size() > m_sweepAt) {
        std::erase_if(m_buckets,
                      [&](const auto& entry) { return Refilled(entry.second, now) >= m_burst; });
        // With 5000 buckets left, the next sweep waits for more than 10000.
        m_sweepAt = std::max(SweepAbove, 2 * m_buckets.size());
    }
    // A new address starts with a full bucket; a known one keeps its own.
    const auto [it, added] = m_buckets.try_emplace(address, Bucket{m_burst, now});
    Bucket& bucket = it->second;
    bucket.tokens = Refilled(bucket, now);
    bucket.at = now;
    // A refusal costs no token. At 20 a minute, an empty bucket allows the next account after
    // about 3 seconds.
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

} // namespace kelvo
