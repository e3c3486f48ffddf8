#pragma once
// A limit on new guest accounts per client, so that one client cannot use up the 32767 user
// ids: a token bucket per holder, which is the client's IPv4 address, or its IPv6 /64 (one
// household or host is given a whole /64, so its addresses count as one). Behind a load
// balancer the client address comes from X-Forwarded-For, but only when the peer is a proxy the
// operator trusts: anybody else could write any address there.

#include <array>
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

/// The address of one X-Forwarded-For entry, in its canonical text: "10.0.4.7", "10.0.4.7:5555",
/// "2001:db8::1", "[2001:db8::1]" or "[2001:db8::1]:443"; nullopt when it names none.
std::optional<std::string> ForwardedAddress(std::string_view entry);

/// The client's address: `peer`, unless `peer` is one of `trustedProxies`; then the last address
/// of `forwardedFor` (an X-Forwarded-For list, the proxies' own additions last) that is not a
/// trusted proxy. An entry that is not an address ends the search at the hop before it.
std::string ClientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

/// Whom new guests from `address` (canonical) are counted against: an IPv4 address itself, an
/// IPv6 address's /64 ("2001:db8:1:2::/64"); anything else as it is.
std::string GuestHolder(const std::string& address);

/// The limits on new guests as the metrics label their refusals: a holder's rate, as an
/// address or as a /64; the whole service's rate; a holder's accounts held at once.
inline constexpr std::array<std::string_view, 4> GuestLimitLabels = {"address", "net64", "total",
                                                                     "held"};
/// The label of a holder's rate: "net64" for a /64, "address" otherwise.
std::string_view RateLimitLabel(const std::string& holder);

class GuestRateLimit final
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `perMinute` new accounts a minute per address, `burst` at once; the steady clock when
    /// `clock` is empty.
    GuestRateLimit(double perMinute, double burst, Clock clock = {});

    /// Takes one new account for `holder`; false when its bucket is empty.
    bool Take(const std::string& holder);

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
