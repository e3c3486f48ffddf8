/*
 * Sends one alert to the sound, the history, the notification and the speech, in that order.
 * Recording goes through a HistoryWriter made at the first recorded alert, and showing goes
 * through an AlertHistory made at the first call of History; both use the same path and are
 * children of this object. The writer's signal ties them together, so that an AlertHistory already
 * made reports entries it did not write itself.
 */
#include "alerts/AlertChannels.h"

#include "alerts/AlertHistory.h"
#include "alerts/HistoryWriter.h"
#include "alerts/Speech.h"
#include "common/ServiceText.h"
#include "common/Settings.h"

namespace ulvane::alerts {

AlertChannels::AlertChannels(AlertServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

AlertChannels::~AlertChannels()
{
    delete m_writer; // first: it writes what is still waiting
    m_writer = nullptr;
}

AlertHistory& AlertChannels::History()
{
    WaitForHistory(HistoryWaitMs);
    if (!m_history)
        m_history = new AlertHistory(m_services.historyPath, this);
    return *m_history;
}

bool AlertChannels::WaitForHistory(int timeoutMs)
{
    // With no writer nothing has been recorded yet, so there is nothing to wait for and the answer
    // is true.
    return !m_writer || m_writer->WaitForPending(timeoutMs);
}

QString AlertChannels::TakeNotice()
{
    QStringList notices;
    if (m_writer)
        notices << m_writer->TakeNotice();
    if (m_history)
        notices << m_history->TakeNotice();
    // A null string equals an empty one in Qt, so this drops whichever side had nothing to tell
    // and the join leaves no stray blank paragraph.
    notices.removeAll(QString());
    return notices.join(QStringLiteral("\n\n"));
}

void AlertChannels::RecordMuted(const AlertEntry& entry)
{
    // The mark goes on a copy, as the caller's entry is const: "Speed camera" is stored as "Speed
    // camera (muted)".
    AlertEntry muted = entry;
    muted.kind += MutedMark;
    record(muted);
}

void AlertChannels::record(const AlertEntry& entry)
{
    if (!m_writer) {
        m_writer = new HistoryWriter(m_services.historyPath, this);
        // The History window follows the file: it reads again once an alert is in.
        connect(m_writer, &HistoryWriter::written, this, [this](bool noticed) {
            if (!m_history)
                return;
            if (noticed)
                m_history->CloseFile(); // the writer may have set the file aside for a new one
            emit m_history->changed();
        });
    }
    m_writer->Record(entry); // a failure is told through TakeNotice, after the alert
}

void AlertChannels::Announce(const AlertEntry& entry, const QString& warning, bool windowActive,
                             const QImage& icon, const QString& spoken)
{
    m_services.sound(QStringLiteral("handgun.wav"));
    record(entry);

    const settings::NotifyWhen when = settings::AlertsNotify();
    if (when == settings::NotifyWhen::Always ||
        (when == settings::NotifyWhen::Auto && !windowActive))
        m_services.notification(spoken.isEmpty() ? warning : spoken, icon);

    if (settings::AlertsSpeak())
        m_services.speech(spoken.isEmpty()
                              ? SpokenWarning(WithoutBidiControls(entry.kind), entry.distanceFeet,
                                              settings::AlertsUnits())
                              : spoken);
}

} // namespace ulvane::alerts
