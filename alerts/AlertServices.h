#pragma once
// What an alert reaches outside the program, handed to the main window through its
// constructor: the message box, the sound, the desktop notification, the speech, the clock,
// and where the history is kept and exported to. Each member holds the real one unless a test
// puts its own in its place. Making the real ones touches nothing: the sound module, the bus,
// the speech engine and the history file are reached at their first use.
//
// A new channel is one member here, with its real one as the default, and its call in
// AlertChannels::Announce.

#include "alerts/UlvaneHistory.h"
#include "common/DateTime.h"
#include "common/MessageBox.h"

#include <QImage>
#include <QString>

#include <functional>

namespace ulvane::alerts {

/// Starts the alert sound, a bare file name (alerts/Sound.h), and returns at once.
using SoundFunction = std::function<void(const QString& fileName)>;
/// Starts the desktop notification of the box's text with the program's icon; returns at once.
using NotificationFunction = std::function<void(const QString& text, const QImage& icon)>;
/// Starts speaking the text; returns at once.
using SpeechFunction = std::function<void(const QString& text)>;
/// The present local date-time as a day count (common/DateTime.h).
using ClockFunction = std::function<double()>;

/// The real sound: one AlertSound, on its thread from the first sound.
SoundFunction RealSound();
/// The real notification: one DesktopNotifier on the session bus of the first notification
/// (DesktopNotifier::SessionBusAddress), with that notification's icon; each one stays for
/// Alerts/NotifySeconds and takes the place of the one before.
NotificationFunction RealNotification();
/// The real speech: one SpeechEngine, on its thread from the first warning spoken.
SpeechFunction RealSpeech();

struct AlertServices
{
    /// Shows a text and returns when the user has closed it.
    MessageFunction messageBox = &ShowMessageBox;
    SoundFunction sound = RealSound();
    NotificationFunction notification = RealNotification();
    SpeechFunction speech = RealSpeech();
    ClockFunction clock = &Now;
    /// The history's file (opened at first use).
    QString historyPath = AlertHistory::DefaultPath();
    /// Asks where the History window exports to.
    SaveDialog exportDialog = &AskExportFile;
};

} // namespace ulvane::alerts
