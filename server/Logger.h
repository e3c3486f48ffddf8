#pragma once
// Where the service's lines go: stderr, one whole line at a time from any thread, so that the
// server's, the site list's and the accounts' lines never tear one another.

#include <mutex>
#include <string_view>

namespace kelvo {

class Logger final
{
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// `line` and a newline, written together.
    void Line(std::string_view line);

private:
    std::mutex m_mutex;
};

} // namespace kelvo
