/*
 * Passes each message to the first of these that is set: the handler, the box, the Qt warning log.
 */
#include "common/Message.h"

#include <QtGlobal>

namespace ulvane {

namespace {

MessageFunction& box()
{
    // Built at first use, so a setter works even during static initialisation.
    static MessageFunction fn;
    return fn;
}

MessageFunction& handler()
{
    static MessageFunction fn;
    return fn;
}

} // namespace

void ShowMessage(const QString& text)
{
    if (handler())
        handler()(text);
    else if (box())
        box()(text);
    else
        qWarning("%s", qUtf8Printable(text)); // no window to show it in: not lost
}

void SetMessageBox(MessageFunction fn)
{
    box() = std::move(fn);
}

void SetMessageHandler(MessageFunction fn)
{
    handler() = std::move(fn);
}

} // namespace ulvane
