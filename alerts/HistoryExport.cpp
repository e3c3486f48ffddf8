/*
 * Turns a list of alert entries into CSV or GPX bytes in memory and saves them to a file.
 * HistoryCsv and HistoryGpx do no file access; WriteHistory picks one by format, passes on how
 * many entries were left out and writes the result. Texts taken from an entry go through csvField
 * or xmlText, where whatever the target format cannot hold is quoted or replaced.
 */
#include "alerts/HistoryExport.h"

#include "common/NumberText.h"

#include <QSaveFile>
#include <QXmlStreamWriter>

#include <cmath>

namespace ulvane::alerts {

namespace {

// A text that a spreadsheet would take for a formula (=, +, -, @, or a tab or carriage return
// before one) gets a leading apostrophe, which makes the spreadsheet show it as text.
QByteArray csvField(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    // Looking at the first byte is enough: the listed characters are ASCII, and no byte of a
    // longer UTF-8 sequence can equal one of them.
    if (!utf8.isEmpty() && QByteArrayView("=+-@\t\r").contains(utf8.front()))
        utf8.prepend('\'');
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\n') && !utf8.contains('\r'))
        return utf8;
    // Inner quotes are doubled before the outer ones are added, or the outer ones would be doubled
    // too. With the apostrophe already in front, =1,"a" comes out as "'=1,""a""".
    utf8.replace('"', "\"\"");
    return '"' + utf8 + '"';
}

// XML 1.0 holds no C0 control character but tab and the line ends, no U+FFFE or U+FFFF, and
// no unpaired surrogate, not even as a character reference.
QString xmlText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        // Whole pairs must be recognised first, since the next branch replaces any surrogate it
        // sees. The low half is consumed here by ++i; a high half at the very end of the text has
        // no partner and becomes U+FFFD.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || c.isSurrogate() ||
                   u == 0xFFFE || u == 0xFFFF) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

QByteArray HistoryCsv(const QList<AlertEntry>& entries)
{
    // The column names must stay in the order of the fields list below, as nothing else ties the
    // two together. An empty history gives this line alone.
    QByteArray out = "local_time,utc_time,site_id,title,description,kind,distance_feet,"
                     "site_latitude,site_longitude,latitude,longitude\r\n";
    for (const AlertEntry& e : entries) {
        // Numbers skip csvField on purpose: a longitude of -71.5 begins with a minus sign and
        // would otherwise get an apostrophe and be read as text.
        const QList<QByteArray> fields = {csvField(e.localTime),
                                          csvField(e.utcTime),
                                          QByteArray::number(e.siteId),
                                          csvField(e.title),
                                          csvField(e.description),
                                          csvField(e.kind),
                                          QByteArray::number(e.distanceFeet),
                                          ulvane::SingleText(e.siteLatitude).toLatin1(),
                                          ulvane::SingleText(e.siteLongitude).toLatin1(),
                                          ulvane::SingleText(e.latitude).toLatin1(),
                                          ulvane::SingleText(e.longitude).toLatin1()};
        out += fields.join(',') + "\r\n";
    }
    return out;
}

GpxDocument HistoryGpx(const QList<AlertEntry>& entries)
{
    GpxDocument doc;
    QXmlStreamWriter xml(&doc.data);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    // Written before any element is open, the declaration attaches to the next one, which is gpx.
    xml.writeDefaultNamespace(QStringLiteral("http://www.topografix.com/GPX/1/1"));
    xml.writeStartElement(QStringLiteral("gpx"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.1"));
    xml.writeAttribute(QStringLiteral("creator"), QStringLiteral("Ulvane"));
    xml.writeStartElement(QStringLiteral("metadata"));
    xml.writeTextElement(QStringLiteral("name"), QStringLiteral("Ulvane alert history"));
    xml.writeEndElement();
    for (const AlertEntry& e : entries) {
        float lon = e.siteLongitude;
        if (lon == 180.0f)
            lon = -180.0f; // the same meridian; GPX takes -180 but not 180
        // The finite checks are needed because a NaN makes every range comparison false and would
        // slip through. The test stands before the wpt element is opened, so a skipped entry
        // leaves nothing half written.
        if (!std::isfinite(e.siteLatitude) || !std::isfinite(lon) || e.siteLatitude < -90.0f ||
            e.siteLatitude > 90.0f || lon < -180.0f || lon >= 180.0f) {
            ++doc.leftOut;
            continue;
        }
        xml.writeStartElement(QStringLiteral("wpt"));
        xml.writeAttribute(QStringLiteral("lat"), ulvane::SingleText(e.siteLatitude));
        xml.writeAttribute(QStringLiteral("lon"), ulvane::SingleText(lon));
        // GPX fixes the order of a waypoint's children: time, name, desc, type. The time is
        // optional there, but an empty one is not a valid date, so it is left out.
        if (!e.utcTime.isEmpty())
            xml.writeTextElement(QStringLiteral("time"), xmlText(e.utcTime));
        xml.writeTextElement(QStringLiteral("name"), xmlText(e.title));
        xml.writeTextElement(QStringLiteral("desc"), xmlText(e.description));
        xml.writeTextElement(QStringLiteral("type"), xmlText(e.kind));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return doc;
}

// leftOut may be null. It is set before the file is opened, so it holds the count even when the
// writing then fails.
QString WriteHistory(const QList<AlertEntry>& entries, ExportFormat format, const QString& path,
                     int* leftOut)
{
    QByteArray data;
    if (format == ExportFormat::Gpx) {
        GpxDocument doc = HistoryGpx(entries);
        data = std::move(doc.data);
        if (leftOut)
            *leftOut = doc.leftOut;
    } else {
        data = HistoryCsv(entries);
        if (leftOut)
            *leftOut = 0;
    }
    // Written beside the target and renamed over it: a failed export leaves no broken file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    // Buffered data is flushed and the rename done only here, so an error such as a full disk may
    // first show up at this point, after write has reported success.
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace ulvane::alerts
