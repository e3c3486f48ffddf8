/*
 * Turns the text of a port mapping into a host, port and device, and an address back into text for
 * display. ParseAddress checks the scheme, cuts the device off, splits the rest into host and
 * port, and refuses at the first piece that cannot be right. Pieces left out keep the defaults
 * that Address starts with. No name is looked up here and no state is kept between calls.
 */
#include "gps/GpsdAddress.h"

#include "common/NumberText.h"

namespace gpsd {

namespace {

// Host names as DNS allows them, or an address literal; nothing that could be anything else.
bool plausibleHost(const QString& host)
{
    // 253 characters is the longest a DNS name can be in text form.
    if (host.isEmpty() || host.size() > 253)
        return false;
    // The colon is let through for IPv6 literals; a host given without brackets has lost its colon
    // by the time it gets here. A "%" is refused, so an address with a zone, such as fe80::1%eth0,
    // does not pass.
    for (const QChar c : host) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                        c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char('_');
        if (!ok)
            return false;
    }
    return true;
}

// The device goes into gpsd's ?WATCH command line: a control character would end or break it.
bool plausibleDevice(const QString& device)
{
    if (device == QLatin1String("/"))
        return false;
    // Quotes and backslashes pass; the client escapes them when it writes the command.
    for (const QChar c : device)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

} // namespace

bool IsGpsdMapping(const QString& text)
{
    return text.trimmed().startsWith(QLatin1String("gpsd://"), Qt::CaseInsensitive);
}

std::optional<Address> ParseAddress(const QString& text, QString* why)
{
    // On success `why` is left as it was.
    const auto refuse = [why](const QString& reason) -> std::optional<Address> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const QString t = text.trimmed();
    if (!IsGpsdMapping(t))
        return refuse(QStringLiteral("not a gpsd:// address"));
    QString rest = t.mid(7);
    Address address;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        address.device = rest.mid(slash);
        rest.truncate(slash);
    }
    QString host;
    QString port;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(QStringLiteral("host \"%1\" lacks its \"]\"").arg(rest));
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return refuse(QStringLiteral("\"%1\" after the host").arg(after));
        port = after.isEmpty() ? QString() : after.mid(1);
        // Without this, a bare colon would look like a port left out and quietly get the default.
        if (after == QLatin1String(":"))
            return refuse(QStringLiteral("empty port"));
        if (host.isEmpty() || !host.contains(QLatin1Char(':')))
            return refuse(QStringLiteral("host \"[%1]\" is not an IPv6 address").arg(host));
    } else {
        if (rest.count(QLatin1Char(':')) > 1)
            return refuse(QStringLiteral("an IPv6 host goes in brackets, as in gpsd://[::1]:2947"));
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        host = colon < 0 ? rest : rest.left(colon);
        if (colon >= 0)
            port = rest.mid(colon + 1);
        if (colon >= 0 && port.isEmpty())
            return refuse(QStringLiteral("empty port"));
    }
    if (!host.isEmpty()) {
        if (!plausibleHost(host))
            return refuse(QStringLiteral("bad host \"%1\"").arg(host));
        address.host = host;
    }
    if (!port.isEmpty()) {
        // At most five digits keeps toInt from overflowing, and the digit test refuses the sign in
        // "+80", which toInt would accept. 99999 gets past both and fails the range check.
        bool digits = port.size() <= 5;
        for (const QChar c : port)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const int number = digits ? port.toInt() : 0;
        if (number < 1 || number > 65535)
            return refuse(QStringLiteral("bad port \"%1\" (1 to 65535)").arg(port));
        address.port = static_cast<uint16_t>(number);
    }
    if (!plausibleDevice(address.device))
        return refuse(QStringLiteral("bad device \"%1\"").arg(address.device));
    return address;
}

QString AddressText(const Address& address)
{
    // The brackets ParseAddress took off go back on, so "::1" reads as "gpsd [::1]:2947" and the
    // port stays distinct.
    const QString host = address.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + address.host + QLatin1Char(']')
                             : address.host;
    QString text =
        QStringLiteral("gpsd ") + host + QLatin1Char(':') + ulvane::IntegerText(address.port);
    if (!address.device.isEmpty())
        text += QLatin1Char(' ') + address.device;
    return text;
}

} // namespace gpsd
