/*
 * Turns a port's settings text into termios flags in two steps that touch no device themselves.
 * The parser checks each pair against fixed ranges and a rate table, and gives up on the first bad
 * one, so a caller gets a complete request or nothing. The second step rewrites a termios
 * structure that the caller has filled from the device; the caller then sends it with tcsetattr.
 */
#include "gps/LineSettings.h"

#include "common/NumberText.h"

#include <QStringList>

#include <array>
#include <utility>

namespace modCOMM {

namespace {

// Only rates listed here are accepted, since termios takes speed constants and not plain numbers:
// 4800 gives B4800, while 250000 is refused. A new row also needs the array size raised.
constexpr std::array<std::pair<int, speed_t>, 22> kSpeeds{{
    {50, B50},         {75, B75},           {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},         {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400}, {460800, B460800}, {500000, B500000},
    {921600, B921600}, {1000000, B1000000},
}};

std::optional<int> wholeNumber(const QString& text)
{
    const auto v = ulvane::ReadDouble(text);
    // Truncation exposes a fraction: "1.5" becomes 1, which differs, so stop=1.5 ends here. The
    // upper bound keeps the result within int.
    if (!v || *v != static_cast<double>(static_cast<long long>(*v)) || *v < 0 || *v > 1e7)
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<bool> onOff(const QString& text)
{
    if (text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

} // namespace

std::optional<LineRequest> ParseLineSettings(const QString& text)
{
    LineRequest request;
    bool haveBaud = false;
    const QStringList pairs = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pairs.isEmpty())
        return std::nullopt;
    for (const QString& pair : pairs) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        // Refuses both a missing "=" (-1) and an empty key (0).
        if (eq <= 0)
            return std::nullopt;
        const QString key = pair.left(eq).toLower();
        const QString value = pair.mid(eq + 1);
        if (key == QLatin1String("baud")) {
            const auto baud = wholeNumber(value);
            if (!baud)
                return std::nullopt;
            bool known = false;
            // Zero is not in the table, so baud=0 is refused and B0 stays free to mean that no
            // rate was given. A repeated key overwrites the earlier value.
            for (const auto& [rate, speed] : kSpeeds) {
                if (rate == *baud) {
                    request.baud = rate;
                    request.speed = speed;
                    known = true;
                }
            }
            if (!known)
                return std::nullopt;
            haveBaud = true;
        } else if (key == QLatin1String("parity")) {
            // The length check matters because contains() looks for substrings: an empty value or
            // "NE" would otherwise pass.
            if (value.size() != 1 || !QStringLiteral("NEOMS").contains(value.toUpper()))
                return std::nullopt;
            request.parity = value.toUpper().at(0).toLatin1();
        } else if (key == QLatin1String("data")) {
            const auto bits = wholeNumber(value);
            if (!bits || *bits < 5 || *bits > 8)
                return std::nullopt;
            request.dataBits = *bits;
        } else if (key == QLatin1String("stop")) {
            // termios has no 1.5 stop bits.
            const auto bits = wholeNumber(value);
            if (!bits || (*bits != 1 && *bits != 2))
                return std::nullopt;
            request.stopBits = *bits;
        } else if (key == QLatin1String("xon") || key == QLatin1String("octs")) {
            const auto on = onOff(value);
            if (!on)
                return std::nullopt;
            (key == QLatin1String("xon") ? request.xonXoff : request.ctsFlow) = *on;
        } else {
            return std::nullopt;
        }
    }
    if (!haveBaud)
        request.speed = B0; // keep the device's rate
    return request;
}

void ApplyLineSettings(const LineRequest& request, termios& settings)
{
    // Must come before the other flags, as it resets character size and parity. It also sets VMIN
    // and VTIME, so openPort writes its read bound after this call.
    cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines; CREAD enables the receiver.
    settings.c_cflag |= CLOCAL | CREAD;
    if (request.speed != B0) {
        cfsetispeed(&settings, request.speed);
        cfsetospeed(&settings, request.speed);
    }
    // CSIZE is a multi-bit field, so old bits must go before a CS value is ORed in; the device's
    // earlier stop bits and flow control would otherwise linger too.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    settings.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    switch (request.dataBits) {
    case 5:
        settings.c_cflag |= CS5;
        break;
    case 6:
        settings.c_cflag |= CS6;
        break;
    case 7:
        settings.c_cflag |= CS7;
        break;
    default:
        settings.c_cflag |= CS8;
        break;
    }
    switch (request.parity) {
    case 'E':
        settings.c_cflag |= PARENB;
        break;
    case 'O':
        settings.c_cflag |= PARENB | PARODD;
        break;
#ifdef CMSPAR
    case 'M':
        // With CMSPAR the parity bit is constant, and PARODD selects mark over space.
        settings.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 'S':
        settings.c_cflag |= PARENB | CMSPAR;
        break;
#endif
    default:
        break;
    }
    if (request.stopBits == 2)
        settings.c_cflag |= CSTOPB;
    if (request.ctsFlow)
        settings.c_cflag |= CRTSCTS;
    // cfmakeraw leaves IXOFF and IXANY alone, so they are cleared here.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (request.xonXoff)
        settings.c_iflag |= IXON | IXOFF;
}

} // namespace modCOMM
