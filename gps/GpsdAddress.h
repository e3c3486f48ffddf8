#pragma once
// Where a gpsd listens, as a COM port's mapping names it: "gpsd://[host][:port][/device]".

#include <QString>

#include <cstdint>
#include <optional>

namespace gpsd {

constexpr uint16_t kDefaultPort = 2947;

struct Address
{
    QString host = QStringLiteral("localhost");
    uint16_t port = kDefaultPort;
    QString device; // empty: reports from every device count
};

/// True when the text asks for gpsd ("gpsd://" in any letter case).
bool IsGpsdMapping(const QString& text);

/// "gpsd://", "gpsd://10.0.0.5:3000/dev/ttyUSB0", "gpsd://[::1]:2947": the address, or nullopt
/// with `why` set (a host, port or device text that cannot be right).
std::optional<Address> ParseAddress(const QString& text, QString* why = nullptr);

/// "gpsd localhost:2947" (plus " /dev/x" with a device), for the state line.
QString AddressText(const Address& address);

} // namespace gpsd
