#pragma once
// The alert history: every alert the program shows, in one SQLite file in
// $XDG_DATA_HOME/Ulvane/. An entry is on disk, synced, when Record returns, so a program
// killed while its warning is up keeps it. The file is opened at first use, never at start.
// A file that is not a readable history of this version is set aside under a new name, never
// overwritten, and the user is told (TakeNotice).

#include "alerts/AlertEntry.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

struct sqlite3;

namespace ulvane::alerts {

class AlertHistory final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AlertHistory)
public:
    /// The history kept in the file at path; nothing is opened yet.
    explicit AlertHistory(QString path, QObject* parent = nullptr);
    ~AlertHistory() override;

    /// $XDG_DATA_HOME/Ulvane/history.sqlite (by default ~/.local/share/Ulvane/history.sqlite).
    static QString DefaultPath();

    QString path() const { return m_path; }

    /// How long a call waits for another connection to let go of the file (2 s by default).
    void setBusyTimeout(int ms);

    /// Lets go of the file; the next call opens it again (after another connection of this
    /// program has set it aside, say).
    void CloseFile();

    /// Appends the entry (its id is set) and syncs the file; false when it could not be
    /// written, with the reason left as a notice.
    bool Record(AlertEntry& entry);

    /// Every entry, newest first; nullopt when the history cannot be read (see TakeNotice).
    std::optional<QList<AlertEntry>> Entries();

    /// Deletes every entry; false when that failed (see TakeNotice).
    bool Clear();

    /// What the user should be told about the history file since the last call (set aside,
    /// not writable, ...), one paragraph each; empty when nothing happened.
    QString TakeNotice();

signals:
    /// Entries were added or cleared.
    void changed();

private:
    enum class Verdict { Usable, Empty, SetAside, Inaccessible };

    bool ensureOpen();
    Verdict inspect(QString& reason);
    bool setAside(const QString& reason);
    bool create();
    bool configure();
    bool exec(const char* sql, QString& error);
    bool insert(const AlertEntry& entry, QString& error, int& code);
    void close();
    void notice(const QString& text);

    QString m_path;
    sqlite3* m_db = nullptr;
    QStringList m_notices;
    int m_busyTimeoutMs = 2000; // another running instance may be writing
    bool m_openFailureTold = false;
    bool m_writeFailureTold = false;
};

} // namespace ulvane::alerts
