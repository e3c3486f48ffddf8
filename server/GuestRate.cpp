/*
 * Works out whom a new guest account is charged to, then whether that holder may have one now. The
 * address functions keep no state and pass plain text along: the peer and the forwarded list give
 * a client address, which is shortened to a holder, which is the key of a token bucket. Addresses
 * are compared as text on the way, so they must be in canonical form to match. The buckets are the
 * shared state, and a mutex guards them.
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
    // A dual-stack socket reports an IPv4 client in mapped form; without this step the same client
    // would have two spellings, and two buckets.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::optional<std::string> ForwardedAddress(std::string_view entry)
{
    entry = TrimBlanks(entry);
    const auto isPort = [](std::string_view port) {
        return !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // What follows the bracket is either nothing or a colon and a port: "[2001:db8::1]:443"
        // leaves ":443", of which "443" is checked and then dropped.
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1))))
            return std::nullopt;
        // Only IPv6 goes in brackets.
        const std::string_view inside = entry.substr(1, close - 1);
        if (inside.find(':') == std::string_view::npos)
            return std::nullopt;
        return CanonicalAddress(inside);
    }
    // One colon: an IPv4 address and its port; more: an IPv6 address, which has no port
    // without brackets.
    if (const std::size_t colon = entry.find(':');
        colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        if (!isPort(entry.substr(colon + 1)))
            return std::nullopt;
        entry = entry.substr(0, colon);
        const auto address = CanonicalAddress(entry);
        if (!address || address->find(':') != std::string::npos)
            return std::nullopt;
        return address;
    }
    return CanonicalAddress(entry);
}

std::string GuestHolder(const std::string& address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || !parsed.is_v6())
        return address;
    auto bytes = parsed.to_v6().to_bytes();
    // The first 8 of the 16 bytes are the /64 network; clearing the rest gives all its addresses
    // the same text.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

std::string_view RateLimitLabel(const std::string& holder)
{
    // Relies on the suffix GuestHolder appends; an IPv4 holder has no slash.
    return holder.ends_with("/64") ? GuestLimitLabels[1] : GuestLimitLabels[0];
}

std::string ClientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies)
{
    const auto trusted = [&](const std::string& address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) !=
               trustedProxies.end();
    };
    std::string client = peer;
    // Reads the list from its end, one entry a turn. With P and Q trusted, peer P and the list "X,
    // C, Q", the client becomes Q, then C, and stops there: X is not read, since C could have
    // written it. If every hop is trusted, the leftmost one is the result.
    while (trusted(client) && !forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        forwardedFor =
            comma == std::string_view::npos ? std::string_view{} : forwardedFor.substr(0, comma);
        const auto address = ForwardedAddress(entry);
        if (!address)
            break;
        client = *address;
    }
    return client;
}

// A burst below 1 is raised to 1, as a bucket that cannot hold a whole token would refuse every
// request.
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
    // Take reads the clock before it has the lock, so another thread may already have stored a
    // later time; a negative span counts as zero instead of taking tokens away.
    const double seconds = std::chrono::duration<double>(now - bucket.at).count();
    return std::min(m_burst, bucket.tokens + std::max(seconds, 0.0) * m_perSecond);
}

bool GuestRateLimit::Take(const std::string& holder)
{
    const auto now = Now();
    std::lock_guard lock(m_mutex);
    if (m_buckets.size() > m_sweepAt) {
        std::erase_if(m_buckets,
                      [&](const auto& entry) { return Refilled(entry.second, now) >= m_burst; });
        // If 5000 buckets survive, the next sweep waits for more than 10000; if 100 do, for more
        // than 4096.
        m_sweepAt = std::max(SweepAbove, 2 * m_buckets.size());
    }
    // A known holder keeps its bucket; a new one starts full, and its refill below adds nothing.
    const auto [it, added] = m_buckets.try_emplace(holder, Bucket{m_burst, now});
    Bucket& bucket = it->second;
    bucket.tokens = Refilled(bucket, now);
    bucket.at = now;
    // A refusal costs nothing, and the refill stored above is kept. At 30 a minute, an empty
    // bucket holds 0.5 after one second and refuses, then 1.0 after another and admits.
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

} // namespace kelvo
