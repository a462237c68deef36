#include "client/sound/SoundSystem.h"

#include "client/sound/PortAudioBackend.h"

namespace velmoran {
namespace sound {

namespace {

// The backend outlives the sound system over it.
struct DefaultSound
{
    PortAudioBackend backend;
    SoundSystem sound{backend};
};

} // namespace

SoundSystem* SoundSystem::Instance()
{
    static DefaultSound instance;
    return &instance.sound;
}

SoundSystem::SoundSystem(AudioBackend& backend)
    : m_backend(backend)
    , m_devices(backend)
    , m_capture(backend, m_devices, m_caller)
    , m_mixer(new PlaybackMixer(backend, m_devices, m_caller))
{
}

bool SoundSystem::Start(bool* unanswered)
{
    bool answered = true;
    const bool started = m_caller.StartBounded(m_backend, &answered);
    if (unanswered)
        *unanswered = !answered;
    return started;
}

SoundSystem::~SoundSystem()
{
    // The mixer's streams close before the library ends.
    m_mixer.reset();
    // A close left to its thread (a device slow to answer, or taken for
    // lost) would run on in the library while the process ends and its
    // libraries' state goes.
    const bool ended = m_caller.WaitForCalls(DeviceCaller::END_WAIT_MSEC);
    // After a device was lost the library's ending waits on, or asserts
    // about, the server that went away; the process ends anyway.
    if (ended && !m_caller.IsLost())
        m_backend.Terminate();
}

} // namespace sound
} // namespace velmoran
