#include "gps/KelvoLocation.h"

#include "common/NumberText.h"
#include "gps/modCOMM.h"

#include <cmath>
#include <optional>

namespace KelvoLocation {

namespace {

constexpr int16_t kDefaultPort = 1;
constexpr int16_t kDefaultBaud = 4800;
constexpr int32_t kReadSize = 256;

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
};

ReaderState g_state;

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
void decodeGll(const QString& sentence, float& latitude, float& longitude)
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
        return; // no fix yet, or noise: keep the last position
    if (fields[1] == QLatin1String("S"))
        *lat = *lat * -1.0f;
    if (fields[3] == QLatin1String("W"))
        *lon = *lon * -1.0f;
    latitude = *lat;
    longitude = *lon;
}

} // namespace

void ReadGpsPosition(float& latitude, float& longitude)
{
    ReaderState& s = g_state;
    if (s.gpsPort == 0) {
        s.gpsPort = s.chosenPort;
        s.gpsBaud = s.chosenBaud;
    }
    if (s.gpsPort != s.chosenPort || s.gpsBaud != s.chosenBaud) {
        // A confirmed choice in the settings window: let go of the old port, open the new one.
        if (modCOMM::CommIsOpen(s.gpsPort))
            modCOMM::CommClose(s.gpsPort);
        s.gpsPortOpen = false;
        s.gpsPort = s.chosenPort;
        s.gpsBaud = s.chosenBaud;
    }
    if (!s.gpsPortOpen) {
        const QString name = QStringLiteral("COM") + ulvane::IntegerText(s.gpsPort);
        const QString settings = QStringLiteral("baud=") + ulvane::IntegerText(s.gpsBaud) +
                                 QStringLiteral(" parity=N data=8 stop=1");
        s.gpsStatus = modCOMM::CommOpen(s.gpsPort, name, settings);
        if (s.gpsStatus != 0)
            s.gpsStatus = modCOMM::CommGetError(s.gpsErrorText);
        else
            s.gpsPortOpen = true;
        if (!s.gpsPortOpen) {
            ParseGllSentences(kFixedSentence, latitude, longitude);
            return;
        }
    }
    QString text;
    s.gpsStatus = modCOMM::CommRead(s.gpsPort, text, kReadSize);
    if (!text.isEmpty())
        ParseGllSentences(text, latitude, longitude);
    if (s.gpsStatus < 0 && !modCOMM::CommIsOpen(s.gpsPort))
        s.gpsPortOpen = false; // the device went away; open it again at the next read
}

void ParseGllSentences(const QString& text, float& latitude, float& longitude)
{
    const QChar dollar = QLatin1Char('$');
    const QChar cr = QLatin1Char('\r');
    qsizetype start = text.indexOf(dollar);
    qsizetype end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    while (start >= 0 && end >= 0) {
        const QString sentence = text.mid(start, end - start);
        if (sentence.startsWith(QLatin1String("$GPGLL")))
            decodeGll(sentence, latitude, longitude);
        start = text.indexOf(dollar, end + 1);
        end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    }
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

void ResetGpsReader()
{
    g_state = ReaderState{};
    modCOMM::CommReset();
}

} // namespace KelvoLocation
