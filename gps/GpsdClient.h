#pragma once
// A receiver behind gpsd: a COM port mapped to "gpsd://[host][:port][/device]". The socket is
// our own (a non-blocking connect with a bounded wait, reads that never block), so no tick
// waits on a gpsd that is slow or black-holed; each report line is read by ParseReport.

#include "gps/GpsdAddress.h"
#include "gps/GpsdReport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace gpsd {

/// What one drain of the connection found.
struct Drain
{
    bool fix = false; // a TPV with a 2D or 3D fix: the latest one's position below
    double latitude = 0;
    double longitude = 0;
    std::optional<double> speed; // the same TPV's, as gpsd gave them (unchecked)
    std::optional<double> track;
    bool tpvWithoutFix = false; // a TPV came, but none with a fix
    bool noDevice = false;      // gpsd's last word on its devices: it has none
    bool lost = false;          // the connection ended or failed (errorText() says why)
    int64_t bytes = 0;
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
    static constexpr qsizetype kMaxLine = kMaxReportLine;

private:
    struct Resolution;
    Step fail(int number, const QString& source);
    Step startNextAddress();
    Step finishConnect();
    void take(const Report& report, Drain& out);

    Address m_address;
    std::shared_ptr<Resolution> m_resolution;
    std::vector<QByteArray> m_candidates; // resolved sockaddr bytes, tried in order
    size_t m_nextCandidate = 0;
    int m_fd = -1;
    bool m_connected = false;
    int64_t m_connectStartedMs = 0;
    QByteArray m_partial;
    bool m_skippingLine = false;
    // gpsd's last device list, since the connection began, was empty and no device has come
    // or reported since: gpsd says so once, the state line says it until it changes.
    bool m_noDevice = false;
    int m_errorNumber = 0;
    QString m_errorText;
};

/// True when a gpsd answers at host:port within `waitMs` (its VERSION banner); used to tell
/// the user that a port in use may be held by gpsd.
bool Answers(const QString& host, uint16_t port, int waitMs);

} // namespace gpsd
