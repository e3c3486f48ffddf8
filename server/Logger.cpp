/*
 * Builds each log line as one string and hands it to stderr with write(2), no stdio buffer in
 * between. The style is settled once, at construction, and Format depends on its arguments alone,
 * so Line can call it before taking the mutex; the lock covers just the writing.
 */
#include "server/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kelvo {

Logger::Logger() : m_style(StyleOfStderr()) {}

Logger::Logger(Style style) : m_style(style) {}

Logger::Style Logger::StyleOfStderr()
{
    // systemd's own test: the variable is inherited by children whose stderr went elsewhere.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return Style::Timestamped;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    struct stat st
    {
    };
    // Both numbers have to parse and stderr has to be open, or there is nothing to compare and
    // lines get a time. "8:1234" gives device 8 and inode 1234.
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2 ||
        ::fstat(STDERR_FILENO, &st) != 0)
        return Style::Timestamped;
    return static_cast<std::uintmax_t>(st.st_dev) == device &&
                   static_cast<std::uintmax_t>(st.st_ino) == inode
               ? Style::Journal
               : Style::Timestamped;
}

std::string Logger::Format(Style style, LogLevel level, std::chrono::system_clock::time_point at,
                           std::string_view line)
{
    std::string out;
    // Room for the longer prefix, 25 characters of time and space, plus the newline.
    out.reserve(line.size() + 26);
    if (style == Style::Journal) {
        out += level == LogLevel::Error ? "<3>" : level == LogLevel::Warning ? "<4>" : "<6>";
    } else {
        const auto since = at.time_since_epoch();
        // floor, not a cast, keeps the milliseconds at 0 to 999 before 1970 too: -0.25 s becomes
        // second -1 and 750 ms.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
        const std::time_t whole = static_cast<std::time_t>(seconds.count());
        std::tm utc{};
        ::gmtime_r(&whole, &utc);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec, static_cast<int>(millis));
        out += stamp;
    }
    out += line;
    out += '\n';
    return out;
}

void Logger::Line(std::string_view line, LogLevel level)
{
    const std::string text = Format(m_style, level, std::chrono::system_clock::now(), line);
    std::lock_guard lock(m_mutex);
    // One write for the whole line, so that other processes on the same stderr do not tear it.
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        // A signal before anything was written is retried; a short write goes on from where it
        // stopped, with the mutex still held.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to tell it
        written += static_cast<std::size_t>(n);
    }
}

} // namespace kelvo
