#pragma once
// The alert sound: played in the background on a thread of its own, silent (no error, no
// default sound) when the file or the audio device is missing; no call waits on the audio
// stack. Tests replace the player.

#include <QString>
#include <QStringList>

#include <functional>

namespace ulvane {

/// Plays a bare file name, looked for in the current directory, beside the executable, then in
/// ulvane/ under each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share). Returns at once.
void PlaySound(const QString& fileName);

/// The places a bare file name is looked for, in order.
QStringList SoundSearchPaths(const QString& fileName);

/// Replaces the player; an empty function restores the real one.
void SetSoundHandler(std::function<void(const QString&)> handler);

/// Ends the process with \a code once the application object is gone. A sound thread that a
/// hung audio stack still holds is not waited for; the process then ends without the
/// libraries' exit handlers, which would wait on that thread for good.
[[noreturn]] void ExitProgram(int code);

} // namespace ulvane
