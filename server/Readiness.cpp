/*
 * Keeps the instance's state in atomics and works out the verdict afresh at each question, from
 * the caller's `now`; only the failure's text needs the mutex.
 */
#include "server/Readiness.h"

namespace kelvo {

Readiness::Readiness(bool needsDatabase)
    : m_needsDatabase(needsDatabase),
      m_lastAnswer(Clock::time_point::min().time_since_epoch().count())
{
}

void Readiness::ListLoaded()
{
    m_loaded.store(true, std::memory_order_relaxed);
}

void Readiness::DatabaseAnswered(Clock::time_point at)
{
    m_lastAnswer.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    m_failing.store(false, std::memory_order_relaxed);
}

void Readiness::DatabaseFailed(std::string_view why)
{
    {
        std::lock_guard lock(m_whyMutex);
        m_why = why;
    }
    m_failing.store(true, std::memory_order_relaxed);
}

void Readiness::Stopping()
{
    // Nothing here clears this flag again, so a stop is final.
    m_stopping.store(true, std::memory_order_relaxed);
}

bool Readiness::DatabaseUp(Clock::time_point now) const
{
    // A failure outweighs a recent answer: answered at 100 s, failed at 101 s, it is down at 102
    // s.
    if (m_failing.load(std::memory_order_relaxed))
        return false;
    const Clock::time_point last{Clock::duration(m_lastAnswer.load(std::memory_order_relaxed))};
    // The sentinel is tested first, since subtracting min() from a positive time overflows. An
    // answer at 100 s holds up to and including 105 s.
    return last != Clock::time_point::min() && now - last <= DatabaseSilence;
}

bool Readiness::Ready(Clock::time_point now) const
{
    return m_loaded.load(std::memory_order_relaxed) && !IsStopping() &&
           (!m_needsDatabase || DatabaseUp(now));
}

std::string Readiness::DatabaseDownReason(Clock::time_point now) const
{
    if (DatabaseUp(now))
        return {};
    if (m_failing.load(std::memory_order_relaxed)) {
        std::lock_guard lock(m_whyMutex);
        return m_why;
    }
    const Clock::time_point last{Clock::duration(m_lastAnswer.load(std::memory_order_relaxed))};
    if (last == Clock::time_point::min())
        return "it has not answered yet";
    // The cast drops the fraction: 7.9 s of silence reads "7 s".
    return "no answer for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last).count()) +
           " s";
}

} // namespace kelvo
