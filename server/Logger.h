#pragma once
// Where the service's lines go: stderr, one whole line at a time from any thread, so that the
// server's, the site list's and the accounts' lines never tear one another. Each line starts
// with its time (ISO 8601, UTC, milliseconds), or, when stderr is journald's stream (systemd
// sets JOURNAL_STREAM to it), with its syslog priority, for journald keeps the time itself.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvo {

enum class LogLevel {
    Info,    // <6>
    Warning, // <4>: the service goes on, something needs a look
    Error,   // <3>: a request or a part failed
};

class Logger final
{
public:
    enum class Style {
        Timestamped, // "2025-03-01T12:00:00.123Z kelvo-service: ..."
        Journal,     // "<6>kelvo-service: ..."
    };

    /// The style stderr calls for: Journal when JOURNAL_STREAM names stderr's own device and
    /// inode, else Timestamped.
    Logger();
    explicit Logger(Style style);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// `line` with its time or priority, and a newline, written together.
    void Line(std::string_view line, LogLevel level = LogLevel::Info);
    void Warning(std::string_view line) { Line(line, LogLevel::Warning); }
    void Error(std::string_view line) { Line(line, LogLevel::Error); }

    /// `line` as Line writes it at `at` (the newline included).
    static std::string Format(Style style, LogLevel level, std::chrono::system_clock::time_point at,
                              std::string_view line);
    /// The style stderr calls for, as the default constructor picks it.
    static Style StyleOfStderr();

private:
    Style m_style;
    std::mutex m_mutex;
};

} // namespace kelvo
