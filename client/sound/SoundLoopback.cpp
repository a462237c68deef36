/*
 * Plays captured microphone samples straight back through a ring buffer: the capture callback
 * appends to the ring and the playback callback drains it, both under one mutex. StartTest picks
 * devices, sizes the ring, then opens input before output; StopTest closes both and empties the
 * queue, and the destructor calls it.
 */
#include "client/sound/SoundLoopback.h"

#include "client/codec/Codec.h"

#include <algorithm>
#include <cstring>

using velmoran::sound::SoundDevice;
using velmoran::sound::SoundSystem;

SoundLoopback::SoundLoopback(SoundSystem* sound)
    : m_sound(sound ? sound : SoundSystem::Instance()), m_readPos(0), m_queued(0), m_inputOpen(false), m_outputOpen(false)
{
}

SoundLoopback::~SoundLoopback()
{
    StopTest();
}

bool SoundLoopback::StartTest(int32_t soundSystem, int32_t inputDevice, int32_t outputDevice, int32_t sampleRate)
{
    SoundSystem* sound = m_sound;
    // A second start while either stream is open is refused; StopTest must come first.
    if (m_inputOpen || m_outputOpen || sampleRate <= 0)
        return false;
    if (inputDevice < 0) {
        std::vector<SoundDevice> devices;
        if (sound->GetInputDevices(soundSystem, devices) && !devices.empty())
            inputDevice = devices.front().deviceID;
    }
    if (outputDevice < 0) {
        std::vector<SoundDevice> devices;
        if (sound->GetOutputDevices(soundSystem, devices) && !devices.empty())
            outputDevice = devices.front().deviceID;
    }
    if (!sound->CheckDevices(soundSystem, inputDevice, outputDevice))
        return false;

    // One Speex frame a buffer; a rate without a band mode leaves it to the library.
    int32_t buffer = velmoran::client::GetBandModeFrameSize(velmoran::client::GetBandModeFromFrequency(sampleRate));
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // The ring holds MAX_DELAY_MS of audio: at 16000 Hz, 16000 * 500 / 1000 = 8000 samples. It
        // is sized before any stream opens, so no callback sees it change.
        m_ring.assign(size_t(sampleRate) * MAX_DELAY_MS / 1000, 0);
        m_readPos = 0;
        m_queued = 0;
    }
    m_inputOpen = sound->OpenInputStream(this, inputDevice, sampleRate, buffer);
    // Output opens only once input is open, as one channel and not stopped.
    if (m_inputOpen)
        m_outputOpen = sound->OpenOutputStream(this, outputDevice, sampleRate, 1, buffer, false);
    if (!m_inputOpen || !m_outputOpen) {
        // StopTest closes whichever stream did open.
        StopTest();
        return false;
    }
    return true;
}

bool SoundLoopback::StopTest()
{
    // The streams are closed with our mutex free: their callbacks take it.
    SoundSystem* sound = m_sound;
    if (m_outputOpen)
        m_outputOpen = !sound->CloseOutputStream(this);
    if (m_inputOpen)
        m_inputOpen = !sound->CloseInputStream(this);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_queued = 0;
    m_readPos = 0;
    return !m_inputOpen && !m_outputOpen;
}

void SoundLoopback::OnCapturedAudio(const int16_t* samples, int32_t count)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    size_t size = m_ring.size();
    if (size == 0 || count <= 0)
        return;
    size_t n = size_t(count);
    // With a ring of 8000 and 10000 samples, the first 2000 are skipped.
    if (n > size) { // only the newest part of a huge buffer fits
        samples += n - size;
        n = size;
    }
    // Playback fell behind: drop the oldest samples rather than grow the delay.
    if (m_queued + n > size) {
        // With 8000 slots, 7000 queued and 2000 arriving, the 1000 oldest go by moving the read
        // position on.
        size_t drop = m_queued + n - size;
        m_readPos = (m_readPos + drop) % size;
        m_queued -= drop;
    }
    size_t write = (m_readPos + m_queued) % size;
    for (size_t i = 0; i < n; ++i)
        m_ring[(write + i) % size] = samples[i];
    m_queued += n;
}

bool SoundLoopback::OnPlayback(int16_t* buffer, int32_t frames)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Frames count as samples because the output stream is mono; a negative count plays nothing.
    size_t want = frames > 0 ? size_t(frames) : 0;
    size_t n = std::min(want, m_queued);
    // An empty ring leaves nothing queued, so n is 0 and no index is taken modulo zero.
    size_t size = m_ring.size();
    for (size_t i = 0; i < n; ++i)
        buffer[i] = m_ring[(m_readPos + i) % size];
    if (n > 0) {
        m_readPos = (m_readPos + n) % size;
        m_queued -= n;
    }
    // Nothing captured yet is silence, not whatever the buffer held.
    std::memset(buffer + n, 0, (want - n) * sizeof(int16_t));
    // Always true, so playback keeps running while nothing is captured.
    return true;
}

int32_t SoundLoopback::GetQueuedSamples()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return int32_t(m_queued);
}
