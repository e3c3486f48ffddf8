#include "alerts/AlertChannels.h"

#include "alerts/AlertHistory.h"
#include "alerts/Speech.h"
#include "common/ServiceText.h"
#include "common/Settings.h"

namespace ulvane::alerts {

AlertChannels::AlertChannels(AlertServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
}

AlertChannels::~AlertChannels() = default;

AlertHistory& AlertChannels::History()
{
    if (!m_history)
        m_history = new AlertHistory(m_services.historyPath, this);
    return *m_history;
}

QString AlertChannels::TakeNotice()
{
    return m_history ? m_history->TakeNotice() : QString();
}

void AlertChannels::Announce(AlertEntry& entry, const QString& warning, bool windowActive,
                             const QImage& icon)
{
    m_services.sound(QStringLiteral("handgun.wav"));

    History().Record(entry); // a failure is told through TakeNotice, after the alert

    const settings::NotifyWhen when = settings::AlertsNotify();
    if (when == settings::NotifyWhen::Always ||
        (when == settings::NotifyWhen::Auto && !windowActive))
        m_services.notification(warning, icon);

    if (settings::AlertsSpeak())
        m_services.speech(SpokenWarning(WithoutBidiControls(entry.kind), entry.distanceFeet));
}

} // namespace ulvane::alerts
