/*
 * Fans one alert out to the history, the desktop notification and the spoken warning. Announce
 * records first and goes on to the other two whether or not that worked, and the settings are read
 * afresh at each alert. The channels are children of this object, made once and then kept, so they
 * go when it goes.
 */
#include "alerts/AlertChannels.h"

#include "alerts/AlertHistory.h"
#include "alerts/DesktopNotifier.h"
#include "alerts/Speech.h"
#include "common/Settings.h"

namespace ulvane::alerts {

AlertChannels::AlertChannels(QImage icon, QString historyPath, QObject* parent)
    : QObject(parent), m_icon(std::move(icon)), m_historyPath(std::move(historyPath))
{
}

AlertChannels::~AlertChannels() = default;

AlertHistory& AlertChannels::History()
{
    if (!m_history)
        m_history = new AlertHistory(
            m_historyPath.isEmpty() ? AlertHistory::DefaultPath() : m_historyPath, this);
    return *m_history;
}

QString AlertChannels::TakeNotice()
{
    // Asking for notices does not create the history; without one there is nothing to tell.
    return m_history ? m_history->TakeNotice() : QString();
}

void AlertChannels::Announce(AlertEntry& entry, const QString& warning, bool windowActive)
{
    History().Record(entry); // a failure is told through TakeNotice, after the alert

    const settings::NotifyWhen when = settings::AlertsNotify();
    if (when == settings::NotifyWhen::Always ||
        (when == settings::NotifyWhen::Auto && !windowActive)) {
        // The bus address is looked up just once, here.
        if (!m_notifier)
            m_notifier = new DesktopNotifier(DesktopNotifier::SessionBusAddress(), m_icon, this);
        m_notifier->Notify(warning);
    }

    if (settings::AlertsSpeak()) {
        const QString spoken = SpokenWarning(entry.kind, entry.distanceFeet);
        // A handler, when set, replaces the speech engine, which is then not even made.
        if (SpeechHandler()) {
            SpeechHandler()(spoken);
        } else {
            if (!m_speech)
                m_speech = new SpeechEngine(this);
            m_speech->Say(spoken);
        }
    }
}

} // namespace ulvane::alerts
