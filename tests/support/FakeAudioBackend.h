#ifndef VELMORAN_TESTS_SUPPORT_FAKEAUDIOBACKEND_H
#define VELMORAN_TESTS_SUPPORT_FAKEAUDIOBACKEND_H

// An audio backend driven by the test's own clock: each Tick runs one period
// of every started stream on the test's thread. Its devices can refuse rates,
// hang in an open or a start until released, stall (no more periods) and
// vanish (opens and starts fail, running streams get no periods); the
// library's own start can hang too. No sound server needed.

#include "client/sound/AudioBackend.h"
#include "client/sound/SoundDevices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeAudioBackend : public velmoran::sound::AudioBackend
{
public:
    struct Device
    {
        std::string name = "fake";
        int32_t inputChannels = 1;
        int32_t outputChannels = 2;
        // Empty: every rate opens.
        std::vector<int32_t> rates;
        // What the device says it works at (0: the first of its rates).
        int32_t defaultRate = 0;
    };

    ~FakeAudioBackend() override
    {
        // Nothing may stay in an open of ours past the backend.
        std::unique_lock<std::mutex> lock(m_mutex);
        for (DeviceState& device : m_devices) {
            device.hang = false;
            device.hangStart = false;
        }
        m_libraryHang = false;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_opensInside == 0 && m_startsInside == 0 && m_librarySteps == 0; });
        lock.unlock();
        // A close under way on another thread has let go of both locks.
        std::lock_guard<std::recursive_mutex> callbacks(m_callbackMutex);
        std::lock_guard<std::mutex> guard(m_mutex);
    }

    int32_t AddDevice(const Device& device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        DeviceState state;
        state.device = device;
        m_devices.push_back(state);
        return int32_t(m_devices.size()) - 1;
    }

    // Opens of the device block (as on a sound server that stopped) until
    // this is cleared; they then complete.
    void SetHang(int32_t device, bool hang)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.at(size_t(device)).hang = hang;
        m_changed.notify_all();
    }
    // Starts of the device's streams block until this is cleared; they then
    // complete (as a sound server that stopped between an open and its start).
    void SetHangStart(int32_t device, bool hang)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.at(size_t(device)).hangStart = hang;
        m_changed.notify_all();
    }
    // The library is not started until its start is let go (it probes every
    // device, and one whose server stopped holds it). Before the first use.
    void SetHangLibraryStart(bool hang)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_libraryHang = hang;
        if (hang)
            m_initialized = false;
        m_changed.notify_all();
    }
    // Its running streams get no more periods.
    void SetStalled(int32_t device, bool stalled)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.at(size_t(device)).stalled = stalled;
    }
    // Gone: stalled, and opens and starts fail.
    void Vanish(int32_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.at(size_t(device)).stalled = true;
        m_devices.at(size_t(device)).vanished = true;
    }
    // What the device's capture delivers, period after period, from its
    // start again once it ran out.
    void SetCapture(int32_t device, std::vector<int16_t> samples)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_devices.at(size_t(device)).capture = std::move(samples);
        m_devices.at(size_t(device)).captured = 0;
    }

    // One period of `frames` frames on every started stream of a device
    // that answers: capture streams get the device's capture, playback is
    // appended to the device's recording (each stream's own, in turn).
    void Tick(unsigned long frames) { Run([frames](int32_t) { return frames; }); }

    // One period of `period` on every such stream, each at its own rate:
    // streams of different rates keep time together.
    void Advance(std::chrono::milliseconds period)
    {
        Run([period](int32_t rate) { return (unsigned long)(int64_t(rate) * period.count() / 1000); });
    }

private:
    template <typename Frames> void Run(Frames framesAt)
    {
        std::lock_guard<std::recursive_mutex> callbacks(m_callbackMutex);
        std::vector<Stream*> running;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (Stream* stream : m_streams) {
                if (stream->running && !stream->completed && !m_devices[size_t(stream->params.device)].stalled)
                    running.push_back(stream);
            }
        }
        for (Stream* stream : running) {
            const velmoran::sound::AudioStreamParams& params = stream->params;
            const unsigned long frames = framesAt(params.sampleRate);
            int result = velmoran::sound::AUDIO_CONTINUE;
            if (params.inputChannels > 0) {
                std::vector<int16_t> input(frames * size_t(params.inputChannels), 0);
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    DeviceState& device = m_devices[size_t(params.device)];
                    const std::vector<int16_t>& source = device.capture;
                    for (size_t i = 0; i < input.size() && !source.empty(); ++i)
                        input[i] = source[device.captured++ % source.size()];
                }
                result = params.callback(input.data(), nullptr, frames, params.userData);
            } else {
                std::vector<int16_t> output(frames * size_t(params.outputChannels), 0x5555);
                result = params.callback(nullptr, output.data(), frames, params.userData);
                std::lock_guard<std::mutex> guard(m_mutex);
                std::vector<int16_t>& recording = m_devices[size_t(params.device)].recording;
                recording.insert(recording.end(), output.begin(), output.end());
            }
            if (result == velmoran::sound::AUDIO_COMPLETE) {
                stream->completed = true;
                if (stream->finished)
                    stream->finished(params.userData);
            }
        }
    }

public:
    std::vector<int16_t> TakeRecording(int32_t device)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<int16_t> recording;
        recording.swap(m_devices.at(size_t(device)).recording);
        return recording;
    }

    // Streams open now (opened and not closed), and opens under way.
    size_t OpenStreamCount()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_streams.size();
    }
    size_t OpensInside()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_opensInside;
    }
    size_t StartsInside()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_startsInside;
    }
    // Started streams not stopped or closed yet.
    size_t RunningStreamCount()
    {
        std::lock_guard<std::recursive_mutex> callbacks(m_callbackMutex);
        std::lock_guard<std::mutex> guard(m_mutex);
        return size_t(std::count_if(m_streams.begin(), m_streams.end(), [](Stream* stream) { return stream->running.load(); }));
    }

    // ---- AudioBackend ----

    bool Initialize() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_librarySteps;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_libraryHang; });
        --m_librarySteps;
        m_initialized = true;
        m_changed.notify_all();
        return true;
    }
    bool IsInitialized() override { return m_initialized; }
    bool HasSoundSystem(int32_t soundSystem) override { return soundSystem == velmoran::sound::SOUNDSYSTEM_ALSA; }
    int32_t GetDeviceCount() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return int32_t(m_devices.size());
    }
    bool GetDeviceInfo(int32_t device, velmoran::sound::AudioDeviceInfo& info) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (device < 0 || size_t(device) >= m_devices.size())
            return false;
        const Device& d = m_devices[size_t(device)].device;
        info.name = d.name;
        info.soundSystem = velmoran::sound::SOUNDSYSTEM_ALSA;
        info.maxInputChannels = d.inputChannels;
        info.maxOutputChannels = d.outputChannels;
        info.defaultSampleRate = d.defaultRate ? d.defaultRate : (d.rates.empty() ? 0 : d.rates.front());
        return true;
    }
    int32_t GetDefaultInputDevice() override { return FirstWith(true); }
    int32_t GetDefaultOutputDevice() override { return FirstWith(false); }

    velmoran::sound::AudioStream* OpenStream(const velmoran::sound::AudioStreamParams& params) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (params.device < 0 || size_t(params.device) >= m_devices.size())
            return nullptr;
        ++m_opensInside;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_devices[size_t(params.device)].hang; });
        --m_opensInside;
        m_changed.notify_all();
        const DeviceState& state = m_devices[size_t(params.device)];
        const bool input = params.inputChannels > 0;
        if (state.vanished || (input ? params.inputChannels > state.device.inputChannels
                                     : params.outputChannels > state.device.outputChannels || params.outputChannels < 1))
            return nullptr;
        if (!state.device.rates.empty() && std::find(state.device.rates.begin(), state.device.rates.end(),
                                                     params.sampleRate) == state.device.rates.end())
            return nullptr;
        Stream* stream = new Stream(*this, params);
        m_streams.push_back(stream);
        return stream;
    }

    void Terminate() override {}

    // Waits (at most `limit`) until `count` opens are blocked in a hanging device.
    bool WaitOpensInside(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_opensInside == count; });
    }

private:
    struct Stream : velmoran::sound::AudioStream
    {
        Stream(FakeAudioBackend& owner, const velmoran::sound::AudioStreamParams& p) : backend(owner), params(p) {}

        bool SetFinishedCallback(velmoran::sound::AudioFinishedCallback callback) override
        {
            std::lock_guard<std::recursive_mutex> callbacks(backend.m_callbackMutex);
            finished = callback;
            return true;
        }
        bool Start() override
        {
            {
                std::unique_lock<std::mutex> lock(backend.m_mutex);
                ++backend.m_startsInside;
                backend.m_changed.notify_all();
                backend.m_changed.wait(lock, [&] { return !backend.m_devices[size_t(params.device)].hangStart; });
                --backend.m_startsInside;
                backend.m_changed.notify_all();
            }
            std::lock_guard<std::recursive_mutex> callbacks(backend.m_callbackMutex);
            std::lock_guard<std::mutex> guard(backend.m_mutex);
            if (backend.m_devices[size_t(params.device)].vanished || running)
                return false;
            running = true;
            completed = false;
            return true;
        }
        bool Stop() override { return Halt(); }
        bool Abort() override { return Halt(); }
        bool Close() override
        {
            std::lock_guard<std::recursive_mutex> callbacks(backend.m_callbackMutex);
            std::lock_guard<std::mutex> guard(backend.m_mutex);
            auto& streams = backend.m_streams;
            streams.erase(std::find(streams.begin(), streams.end(), this));
            return true;
        }
        // As a library's: answered at once, a period under way or not (a
        // caller may hold a lock the period waits for).
        int IsStopped() override { return running ? 0 : 1; }
        int IsActive() override { return running && !completed ? 1 : 0; }

        bool Halt()
        {
            // As a library's stop: waits for a period under way.
            std::lock_guard<std::recursive_mutex> callbacks(backend.m_callbackMutex);
            running = false;
            return true;
        }

        FakeAudioBackend& backend;
        velmoran::sound::AudioStreamParams params;
        velmoran::sound::AudioFinishedCallback finished = nullptr;
        std::atomic<bool> running{false};
        std::atomic<bool> completed{false};
    };

    struct DeviceState
    {
        Device device;
        bool hang = false;
        bool hangStart = false;
        bool stalled = false;
        bool vanished = false;
        std::vector<int16_t> capture;
        size_t captured = 0;
        std::vector<int16_t> recording;
    };

    int32_t FirstWith(bool input)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (size_t i = 0; i < m_devices.size(); ++i) {
            if ((input ? m_devices[i].device.inputChannels : m_devices[i].device.outputChannels) > 0)
                return int32_t(i);
        }
        return -1;
    }

    // Held while periods run: a stop, start or close waits for them.
    std::recursive_mutex m_callbackMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DeviceState> m_devices;
    std::vector<Stream*> m_streams;
    size_t m_opensInside = 0;
    size_t m_startsInside = 0;
    bool m_libraryHang = false;
    size_t m_librarySteps = 0;
    std::atomic<bool> m_initialized{true};
};

// Runs a fake backend's periods at the wall clock's pace, for engines whose
// timers follow it (a talk ends after half a second of silence): in the
// background while it lives, or a given number on the caller's thread.
class FakeAudioClock
{
public:
    static constexpr std::chrono::milliseconds PERIOD{20};
    // Ten minutes of periods at most, whatever happens to the test.
    static const int MAX_PERIODS = 30000;

    explicit FakeAudioClock(FakeAudioBackend& backend, bool background = true) : m_backend(backend)
    {
        if (background)
            m_thread = std::thread([this] { Run(MAX_PERIODS); });
    }
    ~FakeAudioClock() { Stop(); }
    FakeAudioClock(const FakeAudioClock&) = delete;
    FakeAudioClock& operator=(const FakeAudioClock&) = delete;

    void Stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // `count` periods, paced, on this thread (stopped ones run none).
    void Run(int count)
    {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        for (int i = 0; i < count && !m_stop; ++i) {
            lock.unlock();
            m_backend.Advance(PERIOD);
            lock.lock();
            next += PERIOD;
            // Far behind (a loaded machine): go on from now, as a device that skipped.
            const auto now = std::chrono::steady_clock::now();
            if (next < now - 5 * PERIOD)
                next = now;
            m_wake.wait_until(lock, next, [this] { return m_stop; });
        }
    }

private:
    FakeAudioBackend& m_backend;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

#endif
