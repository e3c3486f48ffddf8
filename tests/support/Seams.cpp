/*
 * Each guard installs its hook on construction and clears it on destruction; ending an inner guard
 * therefore does not bring back an outer one's hook.
 */
#include "tests/support/Seams.h"

#include "common/DateTime.h"
#include "common/Message.h"

#include <QDesktopServices>

namespace fixture {

ScopedClock::ScopedClock(double now) : m_now(now)
{
    ulvane::SetClock([this] { return m_now; });
}

ScopedClock::~ScopedClock()
{
    ulvane::SetClock({});
}

ScopedMessages::ScopedMessages()
{
    ulvane::SetMessageHandler([this](const QString& text) {
        texts << text;
        if (onMessage)
            onMessage(text);
    });
}

ScopedMessages::~ScopedMessages()
{
    ulvane::SetMessageHandler({});
}

ScopedUrlCatcher::ScopedUrlCatcher(const QString& scheme) : m_scheme(scheme)
{
    // Qt calls the slot by this name, so renaming open() means changing the string too.
    QDesktopServices::setUrlHandler(m_scheme, this, "open");
}

ScopedUrlCatcher::~ScopedUrlCatcher()
{
    QDesktopServices::unsetUrlHandler(m_scheme);
}

} // namespace fixture
