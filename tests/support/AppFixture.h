#pragma once
// What the main window's tests share: an isolated settings file, a recorder for the message
// box and the sound, and the service answers the window's queries need.

#include "alerts/AlertServices.h"
#include "service/Globals.h"

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/Seams.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <functional>

namespace fixture {

/// Points the program's settings at a file of the test's own, before anything reads them.
inline void writeSettings(QTemporaryDir& dir, const QByteArray& ini)
{
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
    QDir(dir.path()).mkpath(QStringLiteral("Ulvane"));
    QFile f(dir.filePath(QStringLiteral("Ulvane/Ulvane.ini")));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(ini);
}

/// Records every message and sound, in order, as "message:<text>" and "sound:<file>": the
/// libraries' messages through ScopedMessages from its construction to its end (then the real
/// box again), and the main window's box and sound through services(), the window's services
/// with the rest real.
class Recorder final
{
public:
    QStringList events;
    std::function<void(const QString&)> onMessage;

    Recorder()
    {
        m_libraries.onMessage = [this](const QString& text) { message(text); };
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// For a window that does not outlive the recorder.
    ulvane::alerts::AlertServices services()
    {
        ulvane::alerts::AlertServices s;
        s.messageBox = [this](const QString& text) { message(text); };
        s.sound = [this](const QString& file) { events << QStringLiteral("sound:") + file; };
        return s;
    }
    /// The messages of both ways, in order.
    QStringList messages() const
    {
        QStringList out;
        for (const auto& e : events)
            if (e.startsWith(QLatin1String("message:")))
                out << e.mid(8);
        return out;
    }

private:
    void message(const QString& text)
    {
        events << QStringLiteral("message:") + text;
        if (onMessage)
            onMessage(text);
    }

    ScopedMessages m_libraries;
};

inline const QByteArray guestAccount =
    "<kelvo returncode=\"0\"><account><id>guest7</id><password>pw7</password></account></kelvo>";
inline const QByteArray logonOk = "<kelvo returncode=\"0\"><user id=\"7\"/></kelvo>";
inline const QByteArray noLocations = "<kelvo returncode=\"0\"><locations/></kelvo>";

inline QByteArray location(int id, const char* lat, const char* lon, const QByteArray& title,
                           const QByteArray& desc, const QByteArray& image, int distance = 0,
                           const QByteArray& devkeys = {})
{
    QByteArray x = "<location><id>" + QByteArray::number(id) + "</id><latitude>" + lat +
                   "</latitude><longitude>" + lon + "</longitude><description>" + desc +
                   "</description><title>" + title + "</title><imagename>" + image + "</imagename>";
    x += "<distance>" + QByteArray::number(distance) + "</distance><devkeys>" + devkeys +
         "</devkeys>";
    return x + "</location>";
}

inline QByteArray locations(const QByteArray& inner)
{
    return "<kelvo returncode=\"0\"><locations>" + inner + "</locations></kelvo>";
}

/// A picture answer: a w x h PNG of one colour.
inline ScriptedAnswer pngAnswer(int w, int h, Qt::GlobalColor colour = Qt::darkGreen)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    ScriptedAnswer answer;
    QBuffer buf(&answer.body);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    answer.contentType = "image/png";
    return answer;
}

inline const QByteArray servicePath = "/KelvoLocationService/location.asmx/";

} // namespace fixture
