#include "service/Fetch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>

#include <optional>
#include <utility>

namespace ulvane {

namespace {

// The jar keeps cookies in memory only, for the run. A Domain attribute is dropped, so that a
// cookie goes back only to the host that set it, never to its neighbours in the domain.
class HostOnlyCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override
    {
        QList<QNetworkCookie> hostOnly;
        hostOnly.reserve(cookies.size());
        for (QNetworkCookie cookie : cookies) {
            // A Domain the host does not belong to is refused, as the jar would.
            if (!cookie.domain().isEmpty() && !validateCookie(cookie, url))
                continue;
            cookie.setDomain(QString()); // the jar then takes the URL's host
            hostOnly.append(cookie);
        }
        return QNetworkCookieJar::setCookiesFromUrl(hostOnly, url);
    }
};

QNetworkAccessManager* makeManager(QObject* parent)
{
    auto* manager = new QNetworkAccessManager(parent);
    manager->setCookieJar(new HostOnlyCookieJar(manager));
    return manager;
}

// One manager for every download made on the application's thread, made at the first one, so
// that starting the program does not wait for the network stack. A download from another
// thread gets a manager of its own (a manager serves only the thread that made it).
QNetworkAccessManager* applicationManager()
{
    static QPointer<QNetworkAccessManager> manager;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    if (!manager) {
        // Not a child of the application: children go only after the application has left,
        // and a manager deleted then can still have its network thread deliver to it (a crash
        // at exit). The post routine deletes it while the application is whole.
        manager = makeManager(nullptr);
        qAddPostRoutine([] { delete manager.data(); });
    }
    return manager;
}

bool isWebScheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool redirectAllowed(RedirectRule rule, const QUrl& from, const QUrl& to)
{
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    if (!isWebScheme(toScheme) || to.host().isEmpty())
        return false;
    if (fromScheme == QLatin1String("https") && toScheme == QLatin1String("http"))
        return false;
    if (rule == RedirectRule::AnyWeb)
        return true;
    return from.host().compare(to.host(), Qt::CaseInsensitive) == 0;
}

// The errors Qt reports for a whole answer with an HTTP status other than 2xx.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

QString limitText(qint64 maxBytes)
{
    return QStringLiteral("the answer is larger than %1 bytes").arg(maxBytes);
}

} // namespace

Fetcher::Fetcher(QObject* parent) : QObject(parent)
{
    // Qt's own transfer time-out does not follow a redirect to its next hop; this one does.
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        abortWith(FetchOutcome::TimedOut,
                  QStringLiteral("no whole answer within %1 ms").arg(m_rules.deadlineMs));
    });
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        abortWith(FetchOutcome::TimedOut,
                  QStringLiteral("no progress within %1 ms").arg(m_rules.timeoutMs));
    });
}

Fetcher::~Fetcher()
{
    cancel();
}

void Fetcher::cancel()
{
    m_idle.stop();
    m_deadline.stop();
    m_done = nullptr;
    if (QNetworkReply* reply = m_reply) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr); // no result after a cancel
        reply->abort();
        reply->deleteLater();
    }
}

void Fetcher::start(const QString& url, const FetchRules& rules, Done done)
{
    cancel();
    m_rules = rules;
    m_body.clear();
    m_abortReason = FetchOutcome::Ok;
    m_abortText.clear();

    // Tolerant parsing keeps the text as composed: what is encoded stays encoded, "!" stays "!".
    const QUrl target(url, QUrl::TolerantMode);
    if (!target.isValid() || target.isRelative() || target.host().isEmpty() ||
        !isWebScheme(target.scheme().toLower())) {
        done({FetchOutcome::BadUrl, 0, {}, QStringLiteral("not an http or https URL")});
        return;
    }
    QNetworkAccessManager* manager = applicationManager();
    if (!manager) {
        if (!QCoreApplication::instance()) {
            done({FetchOutcome::NetworkError, 0, {}, QStringLiteral("no event loop")});
            return;
        }
        if (!m_ownManager)
            m_ownManager = makeManager(this);
        manager = m_ownManager;
    }

    QNetworkRequest request(target);
    // Each redirect is looked at in onRedirected.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    const auto cookies = rules.cookies ? QNetworkRequest::Automatic : QNetworkRequest::Manual;
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, cookies);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, cookies);
    if (rules.fresh) {
        // Sends Cache-Control and Pragma no-cache, never a conditional request.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }

    m_done = std::move(done);
    m_current = target;
    QNetworkReply* reply = manager->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &Fetcher::onMetaDataChanged);
    connect(reply, &QNetworkReply::readyRead, this, &Fetcher::onReadyRead);
    connect(reply, &QNetworkReply::redirected, this, &Fetcher::onRedirected);
    connect(reply, &QNetworkReply::downloadProgress, this, &Fetcher::progressed);
    connect(reply, &QNetworkReply::finished, this, &Fetcher::onFinished);
    connect(reply, &QObject::destroyed, this, [this] { m_reply = nullptr; });
    if (rules.deadlineMs > 0)
        m_deadline.start(rules.deadlineMs);
    progressed();
}

void Fetcher::progressed()
{
    if (m_rules.timeoutMs > 0)
        m_idle.start(m_rules.timeoutMs);
}

void Fetcher::abortWith(FetchOutcome why, const QString& text)
{
    if (!m_reply)
        return;
    if (m_abortReason == FetchOutcome::Ok) {
        m_abortReason = why;
        m_abortText = text;
    }
    m_reply->abort(); // finishes the reply: onFinished delivers the reason
}

void Fetcher::onMetaDataChanged()
{
    if (!m_reply)
        return;
    progressed();
    bool known = false;
    const qint64 announced =
        m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > m_rules.maxBytes)
        abortWith(FetchOutcome::TooLarge, limitText(m_rules.maxBytes));
}

void Fetcher::onReadyRead()
{
    if (!m_reply)
        return;
    progressed();
    m_body += m_reply->read(m_rules.maxBytes + 1 - m_body.size());
    if (m_body.size() > m_rules.maxBytes)
        abortWith(FetchOutcome::TooLarge, limitText(m_rules.maxBytes));
}

void Fetcher::onRedirected(const QUrl& to)
{
    if (!m_reply)
        return;
    if (!redirectAllowed(m_rules.redirects, m_current, to)) {
        abortWith(FetchOutcome::RedirectRefused,
                  QStringLiteral("redirect to %1 refused").arg(to.toString(QUrl::RemoveUserInfo)));
        return;
    }
    m_current = to;
    progressed();
    m_body.clear(); // the redirect's own body is not the answer
    emit m_reply->redirectAllowed();
}

void Fetcher::onFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    m_idle.stop();
    m_deadline.stop();
    if (m_abortReason == FetchOutcome::Ok && reply->isOpen() && m_body.size() <= m_rules.maxBytes)
        m_body += reply->read(m_rules.maxBytes + 1 - m_body.size());

    FetchResult result;
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const bool success = result.httpStatus >= 200 && result.httpStatus <= 299;
    const bool answered = result.httpStatus != 0;
    if (m_abortReason != FetchOutcome::Ok) {
        result.outcome = m_abortReason;
        result.errorText = m_abortText;
    } else if (m_body.size() > m_rules.maxBytes) {
        result.outcome = FetchOutcome::TooLarge;
        result.errorText = limitText(m_rules.maxBytes);
    } else if (result.httpStatus / 100 == 3 && reply->hasRawHeader("Location")) {
        // A redirect Qt would not follow itself (to a scheme it does not speak).
        result.outcome = FetchOutcome::RedirectRefused;
        result.errorText = QStringLiteral("redirect refused");
    } else if (m_rules.only2xx && answered && !success) {
        result.outcome = FetchOutcome::HttpStatus;
        result.errorText = QStringLiteral("HTTP status %1").arg(result.httpStatus);
    } else if (error != QNetworkReply::NoError && !(answered && isStatusError(error))) {
        result.outcome = FetchOutcome::NetworkError;
        result.errorText = reply->errorString();
    } else {
        result.outcome = FetchOutcome::Ok;
        result.body = std::move(m_body);
    }
    m_body = QByteArray();
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    deliver(result);
}

void Fetcher::deliver(const FetchResult& result)
{
    // Taken out first: done may start the next download, or delete this fetcher.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(result);
}

namespace {

struct Deferred
{
    QPointer<QObject> context;
    std::function<void()> fn;
};

thread_local int t_waiting = 0;          // FetchNow calls waiting on this thread
thread_local QList<Deferred> t_deferred; // what runs once the last of them is done

void runDeferred()
{
    const QList<Deferred> due = std::exchange(t_deferred, {});
    for (const Deferred& d : due)
        if (d.context)
            QMetaObject::invokeMethod(d.context.data(), d.fn, Qt::QueuedConnection);
}

} // namespace

bool FetchNowWaiting()
{
    return t_waiting > 0;
}

void RunAfterFetchNow(QObject* context, std::function<void()> fn)
{
    if (t_waiting == 0) {
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
        return;
    }
    t_deferred.append({context, std::move(fn)});
}

FetchResult FetchNow(const QString& url, const FetchRules& rules)
{
    ++t_waiting;
    const auto done = qScopeGuard([] {
        if (--t_waiting == 0)
            runDeferred();
    });
    std::optional<FetchResult> result;
    QEventLoop loop;
    Fetcher fetcher;
    fetcher.start(url, rules, [&](const FetchResult& r) {
        result = r;
        loop.quit();
    });
    if (!result)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result ? *result : FetchResult{};
}

} // namespace ulvane
