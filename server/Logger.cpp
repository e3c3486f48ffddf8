#include "server/Logger.h"

#include <iostream>

namespace kelvo {

void Logger::Line(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    std::cerr << line << '\n';
}

} // namespace kelvo
