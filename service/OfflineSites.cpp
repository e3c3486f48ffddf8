/*
 * Answers near-site queries from an area of sites held in memory when the service fails, and
 * renews that area by background download when it answers. A worker on its own thread reads the
 * file, downloads, parses and writes; it reports through two callbacks that queue their results
 * back to the owner's thread, so the owner's members are touched there alone. Each job reports an
 * area first, if it got one, and then its end, which clears the busy flag that keeps a second job
 * from starting. The near queries also set the flags from which the state text is built.
 */
#include "service/OfflineSites.h"

#include "service/Fetch.h"
#include "service/Globals.h"
#include "service/NearRule.h"
#include "service/OfflineCacheFile.h"

#include "common/DateTime.h"
#include "common/NumberText.h"

#include <QLocale>
#include <QThread>

#include <cmath>

namespace ulvane::offline {
namespace {

// An area answer is about 300 bytes a site; the cap keeps a wrong or hostile answer from
// filling the memory.
constexpr qint64 MaxAreaAnswerBytes = qint64(96) << 20;
// Counted from the start of the last download attempt in this run, not from the age of the area.
constexpr qint64 RefreshAfterMs = 10 * 60 * 1000;
// A failed download is not tried again at once: the service may be gone for a while.
constexpr qint64 RetryAfterFailureMs = 60 * 1000;

// Distances are measured from the number the service was sent, so that both judge the same
// position; if the text does not read back, the float is widened as it is.
double queried(float value)
{
    // The position as the query text gives it to the service.
    return ReadDouble(SingleText(value)).value_or(value);
}

std::int64_t nowSeconds()
{
    return DateTimeOf(Now()).toSecsSinceEpoch();
}

} // namespace

// Lives on the cache's thread: the download, the reading of the answer, the file.
class CacheWorker final : public QObject
{
public:
    using AreaDone = std::function<void(AreaPtr, QString, bool fromFile)>;
    using Ended = std::function<void(QString, bool notLoggedOn, bool failed)>;

    // Both callbacks are called on the worker's thread, so they must pass their results on and not
    // touch the owner directly.
    CacheWorker(std::shared_ptr<std::atomic<bool>> stop, AreaDone areaDone, Ended ended)
        : m_stop(std::move(stop)), m_areaDone(std::move(areaDone)), m_ended(std::move(ended))
    {
    }

    void load(const QString& path)
    {
        CacheRead read = ReadCacheFile(path, stopped());
        if (read.area)
            m_areaDone(std::make_shared<const Area>(std::move(*read.area)), {}, true);
        // A missing file ends as failed but with no text, which workEnded takes as nothing to
        // report.
        m_ended(read.missing ? QString() : read.error, false, !read.area.has_value());
    }

    void refresh(const QString& url, const QString& path, const QString& origin, double latitude,
                 double longitude, double miles, std::int64_t at)
    {
        // Made on first use, on the worker's thread, and owned by the worker, so that it is
        // deleted together with it.
        if (!m_fetcher)
            m_fetcher = new Fetcher(this);
        FetchRules rules;
        rules.maxBytes = MaxAreaAnswerBytes;
        rules.timeoutMs = 30000;
        rules.deadlineMs = 5 * 60 * 1000; // a large area over a slow link takes a while
        rules.fresh = true;
        m_fetcher->start(url, rules, [=, this](const FetchResult& result) {
            if (result.outcome != FetchOutcome::Ok) {
                m_ended(QStringLiteral("the area could not be downloaded: ") + result.errorText,
                        false, true);
                return;
            }
            AreaReading reading =
                ReadAreaAnswer(result.body, latitude, longitude, miles, stopped());
            if (!reading.area) {
                m_ended(reading.error, reading.notLoggedOn, true);
                return;
            }
            // The origin is what later decides whether this area may answer at all. The time is
            // the one taken when the refresh was requested, so the shown age includes the
            // download.
            reading.area->origin = origin;
            reading.area->fetchedAt = at;
            auto area = std::make_shared<const Area>(std::move(*reading.area));
            // In use at once; the file is for the next run, and a file that cannot be written
            // leaves the area in memory.
            m_areaDone(area, {}, false);
            // A failed write passes on its text but does not count as a failed attempt, since the
            // new area is already in use; the short retry delay is therefore not applied.
            const auto written = WriteCacheFile(path, *area, stopped());
            m_ended(written.value_or(QString()), false, false);
        });
    }

private:
    std::function<bool()> stopped() const
    {
        // Holds its own share of the flag instead of the worker, so the check stays valid wherever
        // it is kept.
        return [stop = m_stop] { return stop->load(); };
    }

    std::shared_ptr<std::atomic<bool>> m_stop;
    AreaDone m_areaDone;
    Ended m_ended;
    Fetcher* m_fetcher = nullptr;
};

OfflineSites::OfflineSites(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_stop(std::make_shared<std::atomic<bool>>(false))
{
    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("offline cache"));
    // Created without a parent, because Qt does not move an object that has one to another thread.
    m_worker = new CacheWorker(
        m_stop,
        [this](const AreaPtr& area, const QString& error, bool fromFile) {
            QMetaObject::invokeMethod(
                this, [this, area, error, fromFile] { areaArrived(area, error, fromFile); },
                Qt::QueuedConnection);
        },
        [this](const QString& error, bool notLoggedOn, bool failed) {
            QMetaObject::invokeMethod(
                this, [this, error, notLoggedOn, failed] { workEnded(error, notLoggedOn, failed); },
                Qt::QueuedConnection);
        });
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    // Busy from the start: a service answer that comes before the file has been read starts no
    // download.
    m_busy = true;
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, path = m_options.path] { worker->load(path); },
        Qt::QueuedConnection);
}

OfflineSites::~OfflineSites()
{
    // A read or write in progress looks at the flag every thousand sites; a download is
    // cancelled when the worker goes with its thread.
    m_stop->store(true);
    // The flag is set before this, or the wait below would last as long as the read or write in
    // progress. The wait is needed because a QThread must not be destroyed while it runs.
    m_thread->quit();
    m_thread->wait();
}

void OfflineSites::areaArrived(AreaPtr area, const QString& error, bool fromFile)
{
    // A file read late never replaces an area just downloaded.
    if (fromFile && m_area)
        return;
    m_area = std::move(area);
    m_error = error;
    emit stateChanged();
}

void OfflineSites::workEnded(const QString& error, bool notLoggedOn, bool failed)
{
    m_busy = false;
    m_lastFailed = failed;
    // Success replaces the text even with an empty one, which clears an old error; a failure
    // without text, such as a missing file, leaves the old one standing.
    if (!error.isEmpty() || !failed)
        m_error = error;
    if (notLoggedOn && m_options.notLoggedOn)
        m_options.notLoggedOn();
    emit stateChanged();
    emit idle();
}

void OfflineSites::ServiceAnswered(float latitude, float longitude)
{
    const bool wasOffline = m_fromCache;
    m_fromCache = false;
    if (wasOffline)
        emit stateChanged();
    if (m_busy)
        return;
    // Measured from the attempt's start: a download that fails after 70 seconds may be tried again
    // at the next answer.
    if (m_lastAttempt.isValid() && m_lastFailed && m_lastAttempt.elapsed() < RetryAfterFailureMs)
        return;
    // The null test comes first, so the area can be read in the later terms and in the block
    // below. An area from the file is due at the first answer, whatever its age, as no attempt has
    // been made yet.
    bool due = !m_area || m_area->origin != m_options.origin || !m_lastAttempt.isValid() ||
               m_lastAttempt.elapsed() >= RefreshAfterMs || m_area->miles != m_options.miles;
    if (!due) {
        const double moved = nearrule::DistanceFeet(m_area->latitude, m_area->longitude,
                                                    queried(latitude), queried(longitude));
        // With 30 miles kept, a refresh falls due once the car is more than 15 miles from the
        // area's centre, before it reaches the edge.
        due = moved > m_area->miles * nearrule::FeetPerMile / 2;
    }
    if (due)
        startRefresh(latitude, longitude);
}

void OfflineSites::startRefresh(float latitude, float longitude)
{
    // Must come before the busy flag is set: without a job, no workEnded would follow to clear it.
    if (!m_options.requestUrl)
        return;
    m_busy = true;
    m_lastAttempt.start();
    // The captures are evaluated here on the caller's thread, so the URL is built at this moment
    // and the worker never reads m_options.
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, url = m_options.requestUrl(latitude, longitude, m_options.miles),
         path = m_options.path, origin = m_options.origin, lat = queried(latitude),
         lon = queried(longitude), miles = m_options.miles,
         at = nowSeconds()] { worker->refresh(url, path, origin, lat, lon, miles, at); },
        Qt::QueuedConnection);
}

// Marks the cache as answering even when it returns null, so that the state text can say that
// nothing is cached here. The pointer is borrowed from m_area, which areaArrived may replace once
// the event loop runs again.
const Area* OfflineSites::answering(double latitude, double longitude, double feet)
{
    const bool was = m_fromCache;
    const bool wasCovered = m_covered;
    m_fromCache = true;
    // The area of another service is not this one's list.
    m_covered = m_area && m_area->origin == m_options.origin &&
                AreaCovers(*m_area, latitude, longitude, feet);
    // Signals only a change, not every near query made while offline.
    if (!was || wasCovered != m_covered)
        emit stateChanged();
    return m_covered ? m_area.get() : nullptr;
}

KelvoRecord OfflineSites::FindNear(float latitude, float longitude)
{
    const double lat = queried(latitude);
    const double lon = queried(longitude);
    const Area* area = answering(lat, lon, Globals::SearchRadiusFeet);
    return area ? FindNearInArea(*area, lat, lon, Globals::SearchRadiusFeet).site : nullptr;
}

LocationCollectionPtr OfflineSites::FindNearAll(float latitude, float longitude, double feet)
{
    const double lat = queried(latitude);
    const double lon = queried(longitude);
    // Created before the area is looked up, so callers get an empty collection and never a null
    // pointer.
    auto out = std::make_shared<LocationCollection>();
    const Area* area = answering(lat, lon, feet);
    if (!area)
        return out;
    const double now = Now();
    for (const NearCandidate& c : NearAnswerInArea(*area, lat, lon, feet)) {
        KelvoRecord record = RecordOf(*c.site, c.distanceFeet);
        record->setTimeViewed(now);
        out->Add(std::move(record));
    }
    return out;
}

QString OfflineSites::StateText() const
{
    if (!m_fromCache)
        return m_error.isEmpty() ? QString() : tr("offline cache: %1").arg(m_error);
    if (!m_covered || !m_area) {
        const QString text = tr("offline, no sites cached here");
        return m_error.isEmpty() ? text : text + QStringLiteral(" (") + m_error + QLatin1Char(')');
    }
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English); // digits grouped as the texts are written
    // A clock set back since the download would give a negative age; it is shown as 0 minutes.
    const qint64 seconds = std::max<qint64>(0, nowSeconds() - m_area->fetchedAt);
    QString age;
    // Whole units, rounded down: 3599 seconds give 59 min, 3600 give 1 h, 172799 give 47 h and
    // 172800 give 2 days.
    if (seconds < 3600)
        age = tr("%1 min ago").arg(seconds / 60);
    else if (seconds < 48 * 3600)
        age = tr("%1 h ago").arg(seconds / 3600);
    else
        age = tr("%1 days ago").arg(seconds / 86400);
    return tr("offline: %1 sites cached %2")
        .arg(locale.toString(static_cast<qlonglong>(m_area->sites.size())), age);
}

} // namespace ulvane::offline
