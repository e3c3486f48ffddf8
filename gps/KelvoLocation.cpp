#include "gps/KelvoLocation.h"

#include "common/NumberText.h"
#include "common/Settings.h"
#include "gps/GpsdClient.h"
#include "gps/Motion.h"
#include "gps/modCOMM.h"

#include <QCoreApplication>
#include <QStringList>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace KelvoLocation {

namespace {

constexpr int16_t kDefaultPort = 1;
constexpr int16_t kDefaultBaud = 4800;
constexpr int32_t kReadSize = 256;
// A gpsd connect waits this long in one read; one still under way goes on at the next read.
constexpr int kGpsdConnectWaitMs = 250;
constexpr int kLocalProbeWaitMs = 200;
constexpr int64_t kLocalProbeEveryMs = 10000;

// Decoded while the port cannot be opened: 34.0365 N, 81.1327 W.
const QString kFixedSentence = QStringLiteral("$GPGLL,3402.19,N,8107.9602,W\r");

struct ReaderState
{
    int16_t gpsPort = 0;
    int16_t gpsBaud = 0;
    bool gpsPortOpen = false;
    int32_t gpsStatus = 0;
    QString gpsErrorText;
    int16_t chosenPort = kDefaultPort;
    int16_t chosenBaud = kDefaultBaud;
    // A port that has opened once in this run never falls back to the fixed sentence again:
    // a receiver that went away must not be reported standing at the built-in position.
    std::array<bool, 5> openedOnce{};
    bool usingGpsd = false;
    std::unique_ptr<gpsd::Client> gpsd;
    ReadReport last;
    QString probeHost = QStringLiteral("localhost");
    uint16_t probePort = gpsd::kDefaultPort;
    int64_t probedAtMs = -1;
    bool probeAnswered = false;
    MotionTracker track; // the fixes of this source, for a receiver that sends only positions
    Motion motion;       // of the last read
};

ReaderState g_state;

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

GllRules rulesFromSettings()
{
    GllRules rules;
    rules.anyTalker = ulvane::settings::GpsAnyTalker();
    rules.validOnly = ulvane::settings::GpsValidOnly();
    rules.checksum = ulvane::settings::GpsChecksum();
    return rules;
}

// "$GNGLL..." -> "GN"; empty when the head is not "$" + two capital letters + "GLL".
QString gllTalker(const QString& sentence)
{
    if (sentence.size() < 6 || sentence[0] != QLatin1Char('$') ||
        sentence.mid(3, 3) != QLatin1String("GLL"))
        return {};
    for (int i = 1; i <= 2; ++i)
        if (sentence[i] < QLatin1Char('A') || sentence[i] > QLatin1Char('Z'))
            return {};
    return sentence.mid(1, 2);
}

// "$GPGLL,...,A*hh": hh is the XOR of the characters between "$" and "*".
bool checksumMatches(const QString& sentence)
{
    const qsizetype n = sentence.size();
    if (n < 4 || sentence[n - 3] != QLatin1Char('*'))
        return false;
    bool ok = false;
    const uint expected = sentence.mid(n - 2).toUInt(&ok, 16);
    if (!ok)
        return false;
    uint sum = 0;
    for (qsizetype i = 1; i < n - 3; ++i)
        sum ^= sentence[i].unicode() & 0xFFu;
    return sum == expected;
}

// Status A and a mode indicator other than N (NMEA 2.3 and later); a sentence without a
// status (before NMEA 2.0) is not known to be valid.
bool markedValid(const QString& sentence)
{
    QString body = sentence;
    const qsizetype star = body.indexOf(QLatin1Char('*'));
    if (star >= 0)
        body.truncate(star);
    const QStringList fields = body.split(QLatin1Char(','));
    return fields.value(6) == QLatin1String("A") && fields.value(7) != QLatin1String("N");
}

// A status other than A, or mode N: the receiver says the fix is void. No status says nothing.
bool markedVoid(const QString& sentence)
{
    QString body = sentence;
    const qsizetype star = body.indexOf(QLatin1Char('*'));
    if (star >= 0)
        body.truncate(star);
    const QStringList fields = body.split(QLatin1Char(','));
    const QString status = fields.value(6);
    return (!status.isEmpty() && status != QLatin1String("A")) ||
           fields.value(7) == QLatin1String("N");
}

// "4529.079" -> 45.48465 (degrees times 100 plus minutes), rounded to single precision where
// the receiver's own software did. nullopt for a field that is empty or not a number, or
// whose degrees do not fit the 16-bit integer part.
std::optional<float> convertCoordinate(const QString& field)
{
    const auto v = ulvane::ReadDouble(field);
    if (!v)
        return std::nullopt;
    const float scaled = static_cast<float>(*v / 100.0);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 32767.0f)
        return std::nullopt;
    const int16_t deg = IntegerPart(scaled);
    float output = static_cast<float>(deg);
    const float minutes = static_cast<float>(*v - deg * 100.0);
    const float fraction = static_cast<float>(minutes / 60.0);
    output = output + fraction;
    return output;
}

// "$GPGLL,4529.079,N,12251.708,W,172330.895,A": five passes over the commas; a pass that
// finds no further comma takes the last field again.
bool decodeGll(const QString& sentence, float& latitude, float& longitude)
{
    QString fields[5];
    qsizetype c = sentence.indexOf(QLatin1Char(','));
    for (QString& field : fields) {
        const qsizetype next = sentence.indexOf(QLatin1Char(','), c + 1);
        if (next >= 0) {
            field = sentence.mid(c + 1, next - c - 1);
            c = next;
        } else {
            field = sentence.mid(c + 1);
        }
    }
    auto lat = convertCoordinate(fields[0]);
    auto lon = convertCoordinate(fields[2]);
    if (!lat || !lon)
        return false; // no fix yet, or noise: keep the last position
    if (fields[1] == QLatin1String("S"))
        *lat = *lat * -1.0f;
    if (fields[3] == QLatin1String("W"))
        *lon = *lon * -1.0f;
    latitude = *lat;
    longitude = *lon;
    return true;
}

QString serialSource(const QString& device, int16_t baud)
{
    return QCoreApplication::translate("KelvoLocation", "%1 at %2 baud")
        .arg(device, ulvane::IntegerText(baud));
}

// Opens the port's device, or connects to its gpsd. False while it cannot; the report says why.
bool openPort(ReaderState& s, ReadReport& report)
{
    const QString name = QStringLiteral("COM") + ulvane::IntegerText(s.gpsPort);
    report.device = ulvane::settings::SerialDevice(s.gpsPort);
    report.gpsd = gpsd::IsGpsdMapping(report.device);
    if (report.gpsd) {
        QString why;
        const auto address = gpsd::ParseAddress(report.device, &why);
        if (!address) {
            report.source = report.device.trimmed();
            s.gpsStatus = EINVAL;
            s.gpsErrorText = QStringLiteral("Error (") + ulvane::IntegerText(EINVAL) +
                             QStringLiteral("): bad gpsd address - ") + why;
            return false;
        }
        report.source = QCoreApplication::translate("KelvoLocation", "%1, rate set by gpsd")
                            .arg(gpsd::AddressText(*address));
        if (!s.gpsd)
            s.gpsd = std::make_unique<gpsd::Client>();
        const auto step = s.gpsd->connect(*address, kGpsdConnectWaitMs);
        if (step == gpsd::Client::Step::Connected) {
            s.gpsStatus = 0;
            s.usingGpsd = true;
            return true;
        }
        if (step == gpsd::Client::Step::Pending) {
            s.gpsStatus = EINPROGRESS;
            s.gpsErrorText = QStringLiteral("no answer yet");
            report.state = ReadState::Connecting;
        } else {
            s.gpsStatus = s.gpsd->errorNumber();
            s.gpsErrorText = s.gpsd->errorText();
        }
        return false;
    }
    report.source = serialSource(report.device, s.gpsBaud);
    const QString settings = QStringLiteral("baud=") + ulvane::IntegerText(s.gpsBaud) +
                             QStringLiteral(" parity=N data=8 stop=1");
    s.gpsStatus = modCOMM::CommOpen(s.gpsPort, name, settings);
    if (s.gpsStatus != 0) {
        s.gpsStatus = modCOMM::CommGetError(s.gpsErrorText);
        return false;
    }
    s.usingGpsd = false;
    return true;
}

void readSerial(ReaderState& s, ReadReport& report, const GllRules& rules, float& latitude,
                float& longitude)
{
    QString text;
    s.gpsStatus = modCOMM::CommRead(s.gpsPort, text, kReadSize);
    if (!text.isEmpty())
        ParseGllSentences(text, latitude, longitude, rules, &report.scan);
    report.state = report.scan.decoded > 0 ? ReadState::Position : ReadState::NoPosition;
    const MotionScan said = ParseMotionSentences(text, rules);
    if (report.scan.decoded > 0) {
        // Only fixes the receiver does not call void make a track.
        Motion tracked;
        if (report.scan.lastVoid)
            s.track.reset();
        else
            tracked = s.track.add(latitude, longitude, nowMs());
        s.motion = said.sentences > 0 ? said.motion : tracked;
    }
    if (s.gpsStatus < 0 && !modCOMM::CommIsOpen(s.gpsPort)) {
        s.gpsPortOpen = false; // the device went away; open it again at the next read
        modCOMM::CommGetError(s.gpsErrorText);
        report.error = s.gpsErrorText;
        report.state = ReadState::Away;
    }
}

void readGpsd(ReaderState& s, ReadReport& report, float& latitude, float& longitude)
{
    const gpsd::Drain drain = s.gpsd->drain();
    s.gpsStatus = drain.lost ? -1 : static_cast<int32_t>(drain.bytes);
    if (drain.fix) {
        // Single precision, as a decoded sentence's outputs are.
        latitude = static_cast<float>(drain.latitude);
        longitude = static_cast<float>(drain.longitude);
        const Motion tracked = s.track.add(latitude, longitude, nowMs());
        const Motion said{drain.speed ? PlausibleSpeed(*drain.speed) : std::nullopt,
                          drain.track ? PlausibleCourse(*drain.track) : std::nullopt};
        s.motion = said.speedMps || said.courseDeg ? said : tracked;
    }
    report.state = drain.fix ? ReadState::Position : ReadState::NoPosition;
    report.gpsdNoFix = drain.tpvWithoutFix;
    report.gpsdNoDevice = drain.noDevice;
    if (drain.lost) {
        s.gpsPortOpen = false; // reports that came whole before the end still count
        s.gpsErrorText = s.gpsd->errorText();
        report.error = s.gpsErrorText;
        if (!drain.fix)
            report.state = ReadState::Away;
    }
}

// Whether a gpsd answers where it usually runs: it may be the one holding the device.
bool localGpsdAnswers(ReaderState& s)
{
    const int64_t now = nowMs();
    if (s.probedAtMs < 0 || now - s.probedAtMs >= kLocalProbeEveryMs) {
        s.probedAtMs = now;
        s.probeAnswered = gpsd::Answers(s.probeHost, s.probePort, kLocalProbeWaitMs);
    }
    return s.probeAnswered;
}

void closeSource(ReaderState& s)
{
    if (modCOMM::CommIsOpen(s.gpsPort))
        modCOMM::CommClose(s.gpsPort);
    if (s.gpsd)
        s.gpsd->close();
    s.usingGpsd = false;
    s.gpsPortOpen = false;
    s.track.reset();
}

} // namespace

void ReadGpsPosition(float& latitude, float& longitude)
{
    ReaderState& s = g_state;
    if (s.gpsPort == 0) {
        s.gpsPort = s.chosenPort;
        s.gpsBaud = s.chosenBaud;
    }
    s.motion = Motion{}; // a read that decodes nothing knows nothing of the motion
    if (s.gpsPort != s.chosenPort || s.gpsBaud != s.chosenBaud) {
        // A confirmed choice in the settings window: let go of the old port, open the new one.
        closeSource(s);
        s.gpsPort = s.chosenPort;
        s.gpsBaud = s.chosenBaud;
    }
    const GllRules rules = rulesFromSettings();
    ReadReport& report = s.last;
    const QString source = report.source;
    const QString device = report.device;
    const bool wasGpsd = report.gpsd;
    report = ReadReport{};
    report.port = s.gpsPort;
    report.baud = s.gpsBaud;
    report.source = source;
    report.device = device;
    report.gpsd = wasGpsd;
    const size_t slot = static_cast<size_t>(s.gpsPort);
    if (!s.gpsPortOpen) {
        s.gpsPortOpen = openPort(s, report);
        if (!s.gpsPortOpen) {
            s.track.reset(); // the built-in position, or none: no track runs through it
            report.error = s.gpsErrorText;
            if (s.openedOnce[slot]) {
                report.state = ReadState::Away; // nothing decoded: the tick shows 0, 0
                return;
            }
            if (report.state == ReadState::Connecting)
                return; // not yet refused: no built-in position for a gpsd still on its way
            report.state = ReadState::CannotOpen;
            if (!report.gpsd && localGpsdAnswers(s))
                report.localGpsd =
                    s.probeHost + QLatin1Char(':') + ulvane::IntegerText(s.probePort);
            ParseGllSentences(kFixedSentence, latitude, longitude);
            return;
        }
        s.openedOnce[slot] = true;
    }
    if (s.usingGpsd)
        readGpsd(s, report, latitude, longitude);
    else
        readSerial(s, report, rules, latitude, longitude);
}

void ParseGllSentences(const QString& text, float& latitude, float& longitude)
{
    ParseGllSentences(text, latitude, longitude, GllRules{});
}

void ParseGllSentences(const QString& text, float& latitude, float& longitude,
                       const GllRules& rules, GllScan* scan)
{
    GllScan seen;
    const QChar dollar = QLatin1Char('$');
    const QChar cr = QLatin1Char('\r');
    qsizetype start = text.indexOf(dollar);
    qsizetype end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    while (start >= 0 && end >= 0) {
        const QString sentence = text.mid(start, end - start);
        bool wanted = sentence.startsWith(QLatin1String("$GPGLL"));
        if (!wanted) {
            const QString talker = gllTalker(sentence);
            if (!talker.isEmpty()) {
                if (rules.anyTalker)
                    wanted = true;
                else
                    seen.otherTalker = talker;
            }
        }
        if (wanted && rules.checksum && !checksumMatches(sentence)) {
            wanted = false;
            ++seen.badChecksum;
        }
        if (wanted && rules.validOnly && !markedValid(sentence)) {
            wanted = false;
            ++seen.invalid;
        }
        if (wanted && decodeGll(sentence, latitude, longitude)) {
            ++seen.decoded;
            seen.lastVoid = markedVoid(sentence);
        }
        start = text.indexOf(dollar, end + 1);
        end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    }
    if (scan)
        *scan = seen;
}

int16_t IntegerPart(float value)
{
    QString t = ulvane::SingleText(value);
    // The text form has no "0" before the point below 1: 0.005 -> ".005".
    if (t.startsWith(QLatin1String("0.")))
        t.remove(0, 1);
    else if (t.startsWith(QLatin1String("-0.")))
        t.remove(1, 1);
    const qsizetype point = t.indexOf(QLatin1Char('.'));
    if (point == 0)
        return 0;
    const QString whole = point < 0 ? t : t.left(point);
    // Beyond the 16-bit range (never needed here) the result saturates; not a number gives 0.
    const auto v = ulvane::ReadDouble(whole);
    if (!v)
        return 0;
    if (*v > 32767.0)
        return 32767;
    if (*v < -32768.0)
        return -32768;
    return static_cast<int16_t>(*v);
}

int16_t ChosenPort()
{
    return g_state.chosenPort;
}

int16_t ChosenBaud()
{
    return g_state.chosenBaud;
}

void SelectGpsPort(int16_t port, int16_t baud)
{
    // The settings window offers COM1..COM4; anything else would never open.
    if (port < 1 || port > 4 || baud <= 0)
        return;
    g_state.chosenPort = port;
    g_state.chosenBaud = baud;
}

ReadReport LastRead()
{
    return g_state.last;
}

Motion LastMotion()
{
    return g_state.motion;
}

QString StateText(const ReadReport& r)
{
    // The state first, so a line cut to fit still says it; what the port maps to after it.
    const QString com = QStringLiteral("COM") + ulvane::IntegerText(r.port) + QStringLiteral(": ");
    const QString source = QStringLiteral(" (") + r.source + QLatin1Char(')');
    const QString sourceAndError = QStringLiteral(" (") + r.source + QStringLiteral(": ") +
                                   r.error.trimmed() + QLatin1Char(')');
    switch (r.state) {
    case ReadState::NotRead:
        return QCoreApplication::translate("KelvoLocation", "GPS: not read yet");
    case ReadState::Position:
        return com + QCoreApplication::translate("KelvoLocation", "position read") + source;
    case ReadState::NoPosition:
        if (r.gpsd) {
            if (r.gpsdNoDevice)
                return com + QCoreApplication::translate("KelvoLocation", "gpsd has no receiver") +
                       source;
            if (r.gpsdNoFix)
                return com + QCoreApplication::translate("KelvoLocation", "gpsd has no fix") +
                       source;
            return com +
                   QCoreApplication::translate("KelvoLocation",
                                               "no report from gpsd in the last read") +
                   source;
        }
        if (!r.scan.otherTalker.isEmpty())
            return com +
                   QCoreApplication::translate(
                       "KelvoLocation", "no $GPGLL; the receiver sends $%1GLL: set Gps/AnyTalker")
                       .arg(r.scan.otherTalker) +
                   source;
        if (r.scan.invalid > 0)
            return com +
                   QCoreApplication::translate("KelvoLocation",
                                               "no valid fix in the last read, Gps/ValidOnly") +
                   source;
        if (r.scan.badChecksum > 0)
            return com +
                   QCoreApplication::translate("KelvoLocation",
                                               "checksums do not match, Gps/Checksum") +
                   source;
        return com +
               QCoreApplication::translate("KelvoLocation", "open, no position in the last read") +
               source;
    case ReadState::CannotOpen: {
        QString text = com + QCoreApplication::translate(
                                 "KelvoLocation", "cannot open, showing the built-in position");
        if (!r.localGpsd.isEmpty())
            text +=
                QCoreApplication::translate(
                    "KelvoLocation",
                    "; a gpsd answers on %1, it may hold the receiver: set Serial/COM%2=gpsd://%1")
                    .arg(r.localGpsd, ulvane::IntegerText(r.port));
        return text + sourceAndError;
    }
    case ReadState::Connecting:
        return com +
               QCoreApplication::translate("KelvoLocation",
                                           "connecting to gpsd, nothing read yet") +
               source;
    case ReadState::Away:
        return com +
               (r.gpsd
                    ? QCoreApplication::translate("KelvoLocation", "gpsd went away, trying again")
                    : QCoreApplication::translate("KelvoLocation",
                                                  "the receiver went away, trying again")) +
               sourceAndError;
    }
    return {};
}

void SetLocalGpsdProbe(const QString& host, uint16_t port)
{
    g_state.probeHost = host;
    g_state.probePort = port;
    g_state.probedAtMs = -1;
}

void ResetGpsReader()
{
    const QString probeHost = g_state.probeHost;
    const uint16_t probePort = g_state.probePort;
    g_state = ReaderState{};
    g_state.probeHost = probeHost; // a test's choice outlives the reset
    g_state.probePort = probePort;
    modCOMM::CommReset();
}

} // namespace KelvoLocation
