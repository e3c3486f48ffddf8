#pragma once
// A receiver behind gpsd: a COM port mapped to "gpsd://[host][:port][/device]". The socket is
// our own (a non-blocking connect with a bounded wait, reads that never block), so no tick
// waits on a gpsd that is slow or black-holed; libgps's own parser reads its JSON reports.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct gps_data_t;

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
/// with `why` set (a host or port text that cannot be right).
std::optional<Address> ParseAddress(const QString& text, QString* why = nullptr);

/// "gpsd localhost:2947" (plus " /dev/x" with a device), for the state line.
QString AddressText(const Address& address);

/// What one drain of the connection found.
struct Drain
{
    bool fix = false; // a TPV with a 2D or 3D fix: the latest one's position below
    double latitude = 0;
    double longitude = 0;
    bool tpvWithoutFix = false; // a TPV came, but none with a fix
    bool noDevice = false;      // gpsd's last word on its devices: it has none
    bool lost = false;          // the connection ended or failed (errorText() says why)
    int64_t bytes = 0;
};

/// gpsd's JSON reports, one line at a time, read by libgps's own parser.
class ReportReader final
{
public:
    ReportReader();
    ~ReportReader();
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    /// Adds what one line says to `out`: a TPV's fix (the latest wins) or its lack, a device
    /// list without devices. With `device` set, another device's reports are passed over.
    void take(const QByteArray& line, const QString& device, Drain& out);
    /// Whether gpsd's last device list, since the last reset, was empty and no device has
    /// come or reported since: gpsd says so once, the state line says it until it changes.
    bool noDevice() const { return m_noDevice; }
    void reset() { m_noDevice = false; }

    /// The longest line read; no report gpsd sends comes near it.
    static constexpr qsizetype kMaxLine = 64 * 1024;

private:
    std::unique_ptr<gps_data_t> m_data;
    bool m_noDevice = false;
};

class Client final
{
public:
    enum class Step {
        Connected,
        Pending, // still resolving or connecting: asked again at the next call
        Failed,  // errorNumber() / errorText() say why; the next call starts anew
    };

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Starts a connection, or goes on with the one under way, waiting at most `waitMs`. Once
    /// connected, asks gpsd to stream its JSON reports (of the address's device only, if any).
    Step connect(const Address& address, int waitMs);
    bool isConnected() const;

    /// Takes every report waiting, without blocking; complete lines only, a line longer than
    /// any report gpsd sends is dropped.
    Drain drain();

    void close();
    int errorNumber() const { return m_errorNumber; }
    QString errorText() const { return m_errorText; }

    /// The most bytes one drain takes, and the longest line kept (tests).
    static constexpr int64_t kDrainBudget = 256 * 1024;
    static constexpr qsizetype kMaxLine = ReportReader::kMaxLine;

private:
    struct Resolution;
    Step fail(int number, const QString& source);
    Step startNextAddress();
    Step finishConnect();

    Address m_address;
    std::shared_ptr<Resolution> m_resolution;
    std::vector<QByteArray> m_candidates; // resolved sockaddr bytes, tried in order
    size_t m_nextCandidate = 0;
    int m_fd = -1;
    bool m_connected = false;
    int64_t m_connectStartedMs = 0;
    QByteArray m_partial;
    bool m_skippingLine = false;
    ReportReader m_reports;
    int m_errorNumber = 0;
    QString m_errorText;
};

/// True when a gpsd answers at host:port within `waitMs` (its VERSION banner); used to tell
/// the user that a port in use may be held by gpsd.
bool Answers(const QString& host, uint16_t port, int waitMs);

} // namespace gpsd
