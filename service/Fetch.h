#pragma once
// One guarded HTTP GET for every download of the client: the service's synchronous loads and
// the picture panel's downloads. The caller gives the limits, the redirect rule, the time-outs
// and the status rule; the fetch gives back one result, exactly once, on the caller's thread.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace ulvane {

enum class FetchOutcome {
    Ok,              // the whole body came, within the limits
    BadUrl,          // not an absolute http or https URL
    NetworkError,    // refused, reset, cut off, unknown host, ...
    TimedOut,        // no progress within the time-out, or the deadline passed
    HttpStatus,      // an answer other than 2xx, where only 2xx counts
    TooLarge,        // the body passed the size cap
    RedirectRefused, // a redirect the rule does not allow
};

// Neither rule follows a redirect from https to http: what was asked for in private would go
// out in the clear.
enum class RedirectRule {
    SameHost, // the same host, with the same scheme or from http to https
    AnyWeb,   // any http or https address
};

struct FetchRules
{
    qint64 maxBytes = 0;
    int timeoutMs = 30000;  // without progress
    int deadlineMs = 60000; // from the start, whatever arrives meanwhile (0: none)
    RedirectRule redirects = RedirectRule::SameHost;
    bool only2xx = true;  // an answer other than 2xx is a failure, whatever its body
    bool fresh = false;   // from the server: no cached copy, no conditional request
    bool cookies = false; // keep the cookies a host sets and send them back to it, for the run
};

struct FetchResult
{
    FetchOutcome outcome = FetchOutcome::NetworkError;
    int httpStatus = 0; // 0 when no answer came
    QByteArray body;    // the whole body when the outcome is Ok, else empty
    QString errorText;  // empty when the outcome is Ok
};

/// Runs one download at a time. Deleting it, or starting another, cancels the download in
/// flight without a result.
class Fetcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Fetcher)
public:
    using Done = std::function<void(const FetchResult&)>;

    explicit Fetcher(QObject* parent = nullptr);
    ~Fetcher() override;

    /// Starts a GET of url, sent as written, and returns at once; done then runs exactly once
    /// with the result. A URL that cannot be fetched is answered before start returns.
    void start(const QString& url, const FetchRules& rules, Done done);
    bool busy() const { return m_reply != nullptr; }

private:
    void cancel();
    void abortWith(FetchOutcome why, const QString& text);
    void progressed();
    void onMetaDataChanged();
    void onReadyRead();
    void onRedirected(const QUrl& to);
    void onFinished();
    void deliver(const FetchResult& result);

    QNetworkReply* m_reply = nullptr;              // nulled when the manager takes it down at exit
    QNetworkAccessManager* m_ownManager = nullptr; // off the application's thread only
    QTimer m_idle;     // restarted by every sign of progress, across redirects too
    QTimer m_deadline; // a server that sends a byte now and then never trips m_idle
    FetchRules m_rules;
    Done m_done;
    QUrl m_current; // where the last hop went
    QByteArray m_body;
    FetchOutcome m_abortReason = FetchOutcome::Ok;
    QString m_abortText;
};

/// Fetches url and waits for the result in a local event loop that holds user input back:
/// the windows keep painting and other downloads go on, user input waits until the end.
FetchResult FetchNow(const QString& url, const FetchRules& rules);

/// True while a FetchNow on this thread waits for its answer. A timer handler that must not
/// run inside a command's request looks here and puts itself off with RunAfterFetchNow.
bool FetchNowWaiting();

/// Runs fn on context's thread, queued, once no FetchNow waits there (at once when none
/// does). Nothing runs when context has gone meanwhile.
void RunAfterFetchNow(QObject* context, std::function<void()> fn);

} // namespace ulvane
