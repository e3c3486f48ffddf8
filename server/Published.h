#pragma once
// One immutable value at a time, read by many threads and replaced now and then by one: the
// site list a server answers from. A reader marks the value it reads on a cache line of its own;
// a count on the value taken by every read would move one line between the readers' cores on
// each. A replacement puts the new value in place, then waits until no mark names the old one,
// so that the old one can go as soon as it returns.
//
//   Published<Index> live(first);
//   Published<Index>::Reader reader(live); // one per thread, for as long as the thread reads
//   { const auto lease = reader.Read(); lease->Find(...); } // the value cannot go meanwhile
//   live.Publish(next);                     // returns once no Read() holds the old value

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo {

template <typename T> class Published final
{
    struct alignas(64) Mark
    {
        std::atomic<const T*> inUse{nullptr};
    };

public:
    /// `first` is never null, nor is any value published later.
    explicit Published(std::shared_ptr<const T> first)
        : m_currentValue(first.get()), m_current(std::move(first))
    {
    }
    ~Published() { assert(m_marks.empty() && "a Reader outlives its Published"); }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    /// The value as it stands, held for as long as the caller keeps it.
    std::shared_ptr<const T> Current() const
    {
        std::lock_guard lock(m_currentMutex);
        return m_current;
    }

    /// Puts `next` in place of the current value and returns the old one once no reader reads
    /// it (an answer's time at most); what Current() gave out may still hold it.
    std::shared_ptr<const T> Publish(std::shared_ptr<const T> next)
    {
        // One Publish at a time, so that the two stores below are the same value's.
        std::lock_guard lock(m_marksMutex);
        const T* value = next.get();
        std::shared_ptr<const T> old;
        {
            std::lock_guard current(m_currentMutex);
            old = std::exchange(m_current, std::move(next));
        }
        // Sequentially consistent, as the reader's mark and its second look are: either the
        // reader sees this store, or this sees its mark.
        m_currentValue.store(value);
        for (const Mark* mark : m_marks)
            while (mark->inUse.load() == old.get())
                std::this_thread::yield();
        return old;
    }

    /// One thread's reads; the Published must outlive it.
    class Reader final
    {
    public:
        explicit Reader(const Published& published) : m_published(published)
        {
            std::lock_guard lock(m_published.m_marksMutex);
            m_published.m_marks.push_back(&m_mark);
        }
        ~Reader()
        {
            std::lock_guard lock(m_published.m_marksMutex);
            std::erase(m_published.m_marks, &m_mark);
        }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        /// The value current on entry, marked as this reader's while the lease lives.
        class Lease final
        {
        public:
            explicit Lease(Reader& reader) : m_mark(reader.m_mark), m_value(Enter(reader)) {}
            ~Lease() { m_mark.inUse.store(nullptr, std::memory_order_release); }
            Lease(const Lease&) = delete;
            Lease& operator=(const Lease&) = delete;

            const T& operator*() const { return m_value; }
            const T* operator->() const { return &m_value; }

        private:
            // The mark is made, then the value looked at again: either a Publish meanwhile is
            // seen and its value taken instead, or that Publish sees the mark and waits for it.
            static const T& Enter(Reader& reader)
            {
                const std::atomic<const T*>& current = reader.m_published.m_currentValue;
                const T* value = current.load();
                for (;;) {
                    reader.m_mark.inUse.store(value);
                    const T* now = current.load();
                    if (now == value)
                        return *value;
                    value = now;
                }
            }

            Mark& m_mark;
            const T& m_value;
        };

        /// One lease at a time: a second, inside the first, would end the first's mark.
        Lease Read() { return Lease(*this); }

    private:
        const Published& m_published;
        Mark m_mark;
    };

private:
    std::atomic<const T*> m_currentValue; // what m_current holds, for the readers' marks
    // A lock, not std::atomic<std::shared_ptr>: GCC 12's lets go of its lock after a load with
    // no order to the next store, which ThreadSanitizer rightly calls a race. Only the slow
    // paths (a group's answer) take it.
    mutable std::mutex m_currentMutex;
    std::shared_ptr<const T> m_current;
    // The readers come and go beside a const Published: reading it is what they do.
    mutable std::mutex m_marksMutex;
    mutable std::vector<const Mark*> m_marks;
};

} // namespace kelvo
