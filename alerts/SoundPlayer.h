#pragma once
// Between the program and its sound module (ulvane-sound.so), which alone links the audio
// stack: the program loads it on its sound thread at the first alert, so neither the start nor
// the program's own thread ever waits on the audio libraries.

#include <QUrl>

namespace ulvane::alerts {

class SoundPlayer
{
public:
    virtual ~SoundPlayer() = default;
    /// Starts playing the file once and returns; a sound still playing starts again.
    virtual void play(const QUrl& file) = 0;
};

/// The module's one entry point: a new player, made and used on the calling thread.
using MakeSoundPlayer = SoundPlayer* (*)();
inline constexpr char MakeSoundPlayerSymbol[] = "ulvane_make_sound_player";

} // namespace ulvane::alerts
