#pragma once
// Whether this instance should be given traffic (/ready), apart from whether it lives
// (/health): its list in memory, its database answering when it needs one for its guests, and
// no stop under way. A load balancer's check reads it; so do the metrics (kelvo_database_up).

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvo {

class Readiness final
{
public:
    using Clock = std::chrono::steady_clock;
    /// A database that has not answered for this long counts as lost, even when no call failed
    /// (a host gone silent, a lock held).
    static constexpr std::chrono::seconds DatabaseSilence{5};

    /// `needsDatabase`: the guests are kept in the database (shared accounts), so that it must
    /// answer for this instance to serve them.
    explicit Readiness(bool needsDatabase);
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    /// The site list is in memory (a failed reload keeps the old one: it stays loaded).
    void ListLoaded();
    /// The database answered at `at`.
    void DatabaseAnswered(Clock::time_point at);
    /// A call to the database failed (`why`); it counts as lost until it answers again.
    void DatabaseFailed(std::string_view why);
    /// A stop is under way: not ready from here on.
    void Stopping();

    bool IsStopping() const { return m_stopping.load(std::memory_order_relaxed); }
    /// The database answered within DatabaseSilence of `now`, and no call failed since.
    bool DatabaseUp(Clock::time_point now) const;
    /// Loaded, not stopping, and the database up when it is needed.
    bool Ready(Clock::time_point now) const;
    /// Why DatabaseUp is false (the last failure, or the silence); empty when it is true.
    std::string DatabaseDownReason(Clock::time_point now) const;

private:
    const bool m_needsDatabase;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_failing{false};
    std::atomic<Clock::rep> m_lastAnswer; // Clock::time_point::min() until the first
    mutable std::mutex m_whyMutex;        // only on failures and when telling them
    std::string m_why;
};

} // namespace kelvo
