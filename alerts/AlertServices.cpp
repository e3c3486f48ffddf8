/*
 * Makes the default sound, notification and speech functions. Each holds its engine through a
 * shared pointer, so copies of a function share one engine, which lives as long as the last copy.
 */
#include "alerts/AlertServices.h"

#include "alerts/DesktopNotifier.h"
#include "alerts/Sound.h"
#include "alerts/Speech.h"
#include "common/Settings.h"

#include <memory>

namespace ulvane::alerts {

SoundFunction RealSound()
{
    auto sound = std::make_shared<AlertSound>();
    return [sound](const QString& fileName) { sound->Play(fileName); };
}

NotificationFunction RealNotification()
{
    // Made at the first notification: the bus is the one the session has then.
    auto notifier = std::make_shared<std::unique_ptr<DesktopNotifier>>();
    return [notifier](const QString& text, const QImage& icon) {
        // Whichever copy is called first fills the shared slot for all; the bus address and icon
        // of later calls are not used.
        if (!*notifier)
            *notifier =
                std::make_unique<DesktopNotifier>(DesktopNotifier::SessionBusAddress(), icon);
        (*notifier)->Notify(text, settings::AlertsNotifySeconds());
    };
}

SpeechFunction RealSpeech()
{
    auto speech = std::make_shared<SpeechEngine>();
    return [speech](const QString& text) { speech->Say(text); };
}

} // namespace ulvane::alerts
