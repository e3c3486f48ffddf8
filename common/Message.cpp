/*
 * Passes each message to the first of two stored functions that is set, handler before box, or
 * else to Qt's warning log.
 */
#include "common/Message.h"

#include <QtGlobal>

namespace ulvane {

namespace {

MessageFunction& storedBox()
{
    static MessageFunction fn;
    return fn;
}

MessageFunction& storedHandler()
{
    static MessageFunction fn;
    return fn;
}

} // namespace

void ShowMessage(const QString& text)
{
    if (storedHandler())
        storedHandler()(text);
    else if (storedBox())
        storedBox()(text);
    else
        qWarning("%s", qUtf8Printable(text)); // no window to show it in: not lost
}

void SetMessageBox(MessageFunction box)
{
    storedBox() = std::move(box);
}

// Setting an empty function takes the handler out, and messages go to the box again.
void SetMessageHandler(MessageFunction handler)
{
    storedHandler() = std::move(handler);
}

} // namespace ulvane
