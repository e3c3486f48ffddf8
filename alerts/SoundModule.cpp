// The sound module: the alert sound through Qt Multimedia, loaded only when the first alert
// plays (see SoundPlayer.h).

#include "alerts/SoundPlayer.h"

#include <QSoundEffect>

namespace {

class EffectPlayer final : public ulvane::alerts::SoundPlayer
{
public:
    EffectPlayer() { m_effect.setLoopCount(1); }
    void play(const QUrl& file) override
    {
        if (m_effect.source() != file)
            m_effect.setSource(file);
        m_effect.play();
    }

private:
    QSoundEffect m_effect;
};

} // namespace

extern "C" Q_DECL_EXPORT ulvane::alerts::SoundPlayer* ulvane_make_sound_player()
{
    return new EffectPlayer;
}
