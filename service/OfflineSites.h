#pragma once
// The offline cache as the main window uses it (Service/Offline): it keeps the sites of the
// area around the car, refreshes them in the background while the service answers, and answers
// the near check from them while it does not. The download, the reading of the answer and the
// file's write and read run on a thread of their own; the near check runs on the caller's
// thread over the area in memory (a search by latitude, microseconds at 10^5 sites).

#include "service/KelvoData.h"
#include "service/LocationCollection.h"
#include "service/OfflineArea.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace ulvane::offline {

class CacheWorker;

class OfflineSites final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(OfflineSites)
public:
    struct Options
    {
        QString path;   // the cache file
        QString origin; // the service whose sites it keeps
        double miles = 30.0;
        /// The area request for a centre (the credentials as they stand at the call).
        std::function<QString(float latitude, float longitude, double miles)> requestUrl;
        /// Told that the service answered an area request "not logged on".
        std::function<void()> notLoggedOn;
    };

    /// Starts the thread and reads the file in the background.
    explicit OfflineSites(Options options, QObject* parent = nullptr);
    ~OfflineSites() override;

    /// The service answered a near query at this position: its answers count again, and the
    /// area is refreshed around it when that is due.
    void ServiceAnswered(float latitude, float longitude);
    /// The near query at this position failed: the answer from the cache (null when no site is
    /// near or the position lies outside the area kept).
    KelvoRecord FindNear(float latitude, float longitude);
    /// The same for every site within feet, in FindNear's order (the road rule judges them
    /// all); empty when none is near or the position lies outside the area kept.
    LocationCollectionPtr FindNearAll(float latitude, float longitude, double feet);

    /// The state line's text; empty while the service answers and the cache is sound.
    QString StateText() const;
    /// True while the last near answer came from the cache.
    bool AnsweringFromCache() const { return m_fromCache; }
    /// The area in memory, or null.
    AreaPtr CurrentArea() const { return m_area; }
    /// True while the file is read or an area is downloaded or written.
    bool Busy() const { return m_busy; }

signals:
    /// The state line's text may have changed (an area came, a failure).
    void stateChanged();
    /// Background work ended (tests wait on it).
    void idle();

private:
    void startRefresh(float latitude, float longitude);
    void areaArrived(AreaPtr area, const QString& error, bool fromFile);
    void workEnded(const QString& error, bool notLoggedOn, bool failed);
    /// The area to answer from at this position, or null; notes that the cache answers.
    const Area* answering(double latitude, double longitude, double feet);

    Options m_options;
    QThread* m_thread = nullptr;
    CacheWorker* m_worker = nullptr;
    std::shared_ptr<std::atomic<bool>> m_stop;
    AreaPtr m_area;
    QString m_error;
    bool m_busy = false;
    bool m_fromCache = false;
    bool m_covered = false;
    bool m_lastFailed = false;
    QElapsedTimer m_lastAttempt; // monotonic: a clock set back changes nothing here
};

} // namespace ulvane::offline
