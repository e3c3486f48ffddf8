#pragma once
// The one shape of the service's fallible calls: a value, or the text of what went wrong.
// [[nodiscard]], so that a failure cannot be dropped without the compiler saying so.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kelvo {

/// What a failed call gives back; converts to any Result.
struct Failure
{
    std::string error;
};

inline Failure Fail(std::string error)
{
    return Failure{std::move(error)};
}

template <typename T> class [[nodiscard]] Result final
{
public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Failure failure) : m_error(std::move(failure.error)) {}

    bool Ok() const { return m_value.has_value(); }
    explicit operator bool() const { return Ok(); }

    T& operator*() & { return *m_value; }
    const T& operator*() const& { return *m_value; }
    T&& operator*() && { return std::move(*m_value); }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }

    /// The value, or `fallback` when the call failed.
    T ValueOr(T fallback) const { return m_value ? *m_value : std::move(fallback); }
    /// Empty on success.
    const std::string& Error() const { return m_error; }
    /// The failure, to pass on from a caller of another result type.
    Failure Failed() const { return Failure{m_error}; }

private:
    std::optional<T> m_value;
    std::string m_error;
};

template <> class [[nodiscard]] Result<void> final
{
public:
    Result() = default;
    Result(Failure failure) : m_ok(false), m_error(std::move(failure.error)) {}

    bool Ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    Failure Failed() const { return Failure{m_error}; }

private:
    bool m_ok = true;
    std::string m_error;
};

} // namespace kelvo
