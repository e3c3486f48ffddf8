#pragma once
// Scoped stand-ins for the program's seams: each one is in place from its construction to its
// end, so no test can leave a seam set behind it for the next.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace fixture {

/// The clock reads `now` (a day count) until the guard ends; then the system clock again.
class ScopedClock final
{
public:
    explicit ScopedClock(double now);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

    void set(double now) { m_now = now; }
    double now() const { return m_now; }

private:
    double m_now;
};

/// Records every message instead of showing it; onMessage, when set, runs for each (a box
/// that waits for the user, for one).
class ScopedMessages final
{
public:
    ScopedMessages();
    ~ScopedMessages();
    ScopedMessages(const ScopedMessages&) = delete;
    ScopedMessages& operator=(const ScopedMessages&) = delete;

    QStringList texts;
    std::function<void(const QString&)> onMessage;
};

/// Catches the URLs handed to the browser for one scheme.
class ScopedUrlCatcher final : public QObject
{
    Q_OBJECT
public:
    explicit ScopedUrlCatcher(const QString& scheme);
    ~ScopedUrlCatcher() override;

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QString m_scheme;
};

} // namespace fixture
