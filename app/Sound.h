#pragma once
// The alert sound: played in the background, silent (no error, no default sound) when the
// file or the audio device is missing. Tests replace the player.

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

} // namespace ulvane
