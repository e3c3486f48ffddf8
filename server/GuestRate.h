#pragma once
// A limit on new guest accounts per client address, so that one client cannot use up the
// 32767 user ids: a token bucket per address. Behind a load balancer the client address comes
// from X-Forwarded-For, but only when the peer is a proxy the operator trusts: anybody else
// could write any address there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo {

/// An IP address in its canonical text (IPv4-mapped IPv6 as IPv4); nullopt when `text` is not
/// one.
std::optional<std::string> CanonicalAddress(std::string_view text);

/// The client's address: `peer`, unless `peer` is one of `trustedProxies`; then the last address
/// of `forwardedFor` (an X-Forwarded-For list, the proxies' own additions last) that is not a
/// trusted proxy. An entry that is not an address ends the search at the hop before it.
std::string ClientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

class GuestRateLimit final
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `perMinute` new accounts a minute per address, `burst` at once; the steady clock when
    /// `clock` is empty.
    GuestRateLimit(double perMinute, double burst, Clock clock = {});

    /// Takes one new account for `address`; false when its bucket is empty.
    bool Take(const std::string& address);

private:
    struct Bucket
    {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };

    std::chrono::steady_clock::time_point Now() const;
    double Refilled(const Bucket& bucket, std::chrono::steady_clock::time_point now) const;

    double m_perSecond;
    double m_burst;
    Clock m_clock;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    std::size_t m_sweepAt;
};

} // namespace kelvo
