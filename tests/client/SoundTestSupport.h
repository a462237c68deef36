#ifndef VELMORAN_TESTS_CLIENT_SOUNDTESTSUPPORT_H
#define VELMORAN_TESTS_CLIENT_SOUNDTESTSUPPORT_H

// Small acceptors and players for sound tests on the virtual device.

#include "client/sound/SoundSystem.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Keeps everything captured, with the time the first buffer came.
class RecordingAcceptor : public velmoran::sound::AudioAcceptor
{
public:
    void OnCapturedAudio(const int16_t* samples, int32_t count) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_samples.empty())
            m_first = std::chrono::steady_clock::now();
        m_samples.insert(m_samples.end(), samples, samples + count);
        m_bufferSizes.push_back(count);
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_samples.size();
    }

    std::vector<int16_t> Samples()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_samples;
    }

    std::vector<int32_t> BufferSizes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bufferSizes;
    }

    // Waits (at most `limit`) until `count` samples came; returns the time
    // from the first buffer to the one that completed them.
    std::chrono::milliseconds WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Count() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_first);
    }

private:
    std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    std::vector<int32_t> m_bufferSizes;
    std::chrono::steady_clock::time_point m_first;
};

// Plays the given samples (interleaved by channel), then silence; ends the
// stream after `buffersAfterEnd` silent buffers when that is not negative.
class SamplePlayer : public velmoran::sound::StreamPlayer
{
public:
    explicit SamplePlayer(std::vector<int16_t> samples = {}, int32_t channels = 1, int32_t group = 0,
                          int buffersAfterEnd = -1)
        : m_samples(std::move(samples)), m_channels(channels), m_group(group), m_buffersAfterEnd(buffersAfterEnd)
    {
    }

    bool OnPlayback(int16_t* buffer, int32_t frames) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t want = size_t(frames) * size_t(m_channels);
        size_t n = std::min(want, m_samples.size() - std::min(m_position, m_samples.size()));
        if (n > 0)
            std::memcpy(buffer, &m_samples[m_position], n * sizeof(int16_t));
        std::memset(buffer + n, 0, (want - n) * sizeof(int16_t));
        m_position += n;
        m_calls++;
        if (n == 0 && m_buffersAfterEnd >= 0 && m_silentBuffers++ >= m_buffersAfterEnd)
            return false;
        return true;
    }

    void OnStreamFinished() override { m_finished++; }
    int32_t GetSoundGroupID() override { return m_group; }

    void Restart(std::vector<int16_t> samples)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_samples = std::move(samples);
        m_position = 0;
        m_silentBuffers = 0;
    }

    bool Done()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_position >= m_samples.size();
    }

    // Waits (at most `limit`) until every sample went out.
    bool WaitDone(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Done();
    }

    int Calls() const { return m_calls; }
    int Finished() const { return m_finished; }

private:
    std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    size_t m_position = 0;
    int32_t m_channels;
    int32_t m_group;
    int m_buffersAfterEnd;
    int m_silentBuffers = 0;
    std::atomic<int> m_calls{0};
    std::atomic<int> m_finished{0};
};

// The part of a recording after its leading silence (the device's start-up).
inline std::vector<int16_t> FromFirstSound(const std::vector<int16_t>& samples, int16_t threshold = 100)
{
    auto it = std::find_if(samples.begin(), samples.end(), [&](int16_t s) { return s > threshold || s < -threshold; });
    return std::vector<int16_t>(it, samples.end());
}

#endif
