#pragma once
// The picture panel: shows one picture and replaces it by one downloaded from a URL without
// holding up the GUI. One download at a time; a request made meanwhile is dropped.
//
// The panel names itself "thePicture" (the program has one); a parent may rename it. Its own
// size is the design's 320 x 247; the parent places it with setGeometry. The picture box "xx"
// takes the size of its picture plus its border and is clipped by the panel, never fitted.

#include "service/Fetch.h"

#include <QWidget>

class QLabel;
class QPixmap;

class KelvoImage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(KelvoImage)
public:
    explicit KelvoImage(QWidget* parent = nullptr);
    ~KelvoImage() override;

    /// Starts fetching url (http or https) and returns at once; dropped while one is pending.
    /// A URL that cannot be fetched completes at once, as a failure, before this returns.
    void Picture(const QString& url);

    bool DownloadPending() const { return m_downloadPending; }
    /// Transfer time-out without progress (default 30 s); tests shorten it.
    void setTransferTimeout(int ms) { m_rules.timeoutMs = ms; }
    /// The time from its start within which a download must be whole (default 60 s).
    void setDeadline(int ms) { m_rules.deadlineMs = ms; }
    /// The largest picture body accepted (default 16 MiB).
    void setMaximumBytes(qint64 bytes) { m_rules.maxBytes = bytes; }

signals:
    /// Emitted after each completion has been handled (success or not).
    void downloadFinished(bool ok);

private:
    void complete(const ulvane::FetchResult& result);
    void finish(const QPixmap* picture);
    void autoSize();

    QLabel* m_pictureBox = nullptr;
    ulvane::Fetcher m_fetcher;
    ulvane::FetchRules m_rules;
    bool m_downloadPending = false;
};
