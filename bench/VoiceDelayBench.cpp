// Mouth-to-ear delay of voice through the daemon on 127.0.0.1. Two client
// engines in this process, on the virtual sound device (a paced JACK dummy
// server): A's microphone is a file of clicks, one every half second; A
// transmits all the time, so B's playback runs without a break and is
// recorded. A thread watches both files grow (the capture copy that A's
// engine reads, the recording that B's engine writes), which ties sample
// positions to the clock:
//   mouth = when a click's first sample entered A's capture (the capture's
//           steady line: the earliest time any sample could have been there);
//   ear   = when B's recording grew past the click's onset: ALSA's file
//           plugin writes frames only once they can no longer be rewound,
//           so this includes the output device's buffer;
//   decoded = when B's engine decoded the click (its talking listeners get
//           the samples from the playback callback), the engine's own part.
// The floor is what no engine can beat: the packet (the encoder waits for
// all of it) plus one device period (capture is delivered a period at a time).
// Playback adds the output device's own ring: ALSA's jack plugin grants no
// period below JACK's and no fewer than two periods, and PortAudio keeps that
// ring full (it starts it with a ring of silence), so a decoded sample reaches
// the device 64 ms later at best. The bench asks ALSA for that smallest ring and
// prints the ratio against the floor with it too.
//
// Loopback only; every wait is bounded; the daemon and the JACK server are
// stopped by their pids.

#include "client/ClientNode.h"
#include "client/Codec.h"
#include "client/TalkingUsers.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/daemon/DaemonTestSupport.h"
#include "tests/support/VirtualSoundDevice.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int RATE = 16000;
const int BANDMODE = 1;
const int QUALITY = 5;
const int DEVICE_PERIOD = 512; // the virtual device's period
const int CLICK_EVERY = RATE / 2;
const int CLICK_LENGTH = RATE / 100;
const int CLICKS = 16;
const int LEAD_IN = RATE / 2;
const int16_t ONSET = 4000;

struct Growth
{
    Clock::time_point when;
    long samples;
};

long FileSamples(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size / 2) : 0;
}

// The smallest ring ALSA grants on a playback device at our rate, in frames
// (period and buffer); false when it cannot be asked.
bool SmallestOutputRing(const char* name, unsigned long& period, unsigned long& buffer)
{
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return false;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    unsigned int rate = RATE;
    snd_pcm_uframes_t p = 0, b = 0;
    int dir = 0;
    const bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
                    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
                    snd_pcm_hw_params_set_channels(pcm, hw, 1) >= 0 &&
                    snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) >= 0 &&
                    snd_pcm_hw_params_get_period_size_min(hw, &p, &dir) >= 0 &&
                    snd_pcm_hw_params_get_buffer_size_min(hw, &b) >= 0;
    snd_pcm_hw_params_free(hw);
    snd_pcm_close(pcm);
    period = p;
    buffer = b;
    return ok;
}

// What PortAudio reports for a low-latency output stream of one packet a
// callback on the device, in ms; negative when it does not open.
double ReportedOutputLatency(int device, int samplesPerBuffer)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info)
        return -1;
    PaStreamParameters params = {device, 1, paInt16, info->defaultLowOutputLatency, nullptr};
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &params, RATE, unsigned(samplesPerBuffer), paClipOff, nullptr, nullptr) !=
        paNoError)
        return -1;
    const double ms = 1000.0 * Pa_GetStreamInfo(stream)->outputLatency;
    Pa_CloseStream(stream);
    return ms;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// When the file first held `samples` samples, by the watcher's log.
bool TimeWhenReached(const std::vector<Growth>& log, long samples, Clock::time_point& when)
{
    for (const Growth& g : log)
    {
        if (g.samples >= samples)
        {
            when = g.when;
            return true;
        }
    }
    return false;
}

// The earliest moment sample 0 could have been captured: every observation
// bounds it from above by its time minus the samples it held.
Clock::time_point CaptureLine(const std::vector<Growth>& log)
{
    Clock::time_point best = Clock::time_point::max();
    for (const Growth& g : log)
    {
        if (g.samples <= 0)
            continue;
        const Clock::time_point start = g.when - std::chrono::microseconds(long(g.samples * 1e6 / RATE));
        best = std::min(best, start);
    }
    return best;
}

std::vector<long> Onsets(const std::vector<int16_t>& samples)
{
    std::vector<long> onsets;
    long quietSince = 0;
    for (long i = 0; i < long(samples.size()); i++)
    {
        if (std::abs(samples[size_t(i)]) >= ONSET)
        {
            if (i - quietSince > CLICK_EVERY / 2)
                onsets.push_back(i);
            quietSince = i;
        }
    }
    return onsets;
}

struct Client
{
    explicit Client(const wchar_t* name)
        : nickname(name), node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events))
    {
    }
    ~Client()
    {
        node->Disconnect();
        node->CloseSoundSystem();
        node.reset();
        reactor.Stop();
    }
    bool Enter(int input, int output, int mode, uint16_t tcp, uint16_t udp)
    {
        node->SetPlaybackMode(mode);
        return node->InitSoundSystem(portaudio::SOUNDSYSTEM_ALSA, input, output, BANDMODE, 1, QUALITY, 2) &&
               node->Connect(L"127.0.0.1", tcp, udp, 0, 0, 0) && events.WaitFor("OnConnectSuccess") &&
               node->DoLogin(nickname, L"") && events.WaitFor("OnAccepted") &&
               node->DoJoinChannel(L"/", L"", L"", L"") && events.WaitFor("OnJoinedChannel");
    }
    std::wstring nickname;
    ReactorThread reactor;
    RecordingListener events;
    std::unique_ptr<ClientNode> node;
};

// Notes when the decoded voice of one user first holds a click, on the
// talking-users thread.
class ClickWatcher : public TalkingListener
{
public:
    ClickWatcher(int32_t group, int32_t userID) : m_group(group), m_userID(userID) {}
    void OnTalk(int32_t userID, int32_t, const int16_t* samples, int32_t count) override
    {
        if (userID != m_userID || !samples)
            return;
        const Clock::time_point now = Clock::now();
        for (int32_t i = 0; i < count; i++)
        {
            if (std::abs(samples[i]) < ONSET)
                continue;
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_heard.empty() || now - m_heard.back() > milliseconds(1000 * CLICK_EVERY / RATE / 2))
                m_heard.push_back(now);
            return;
        }
    }
    int32_t GetSoundGroupID() override { return m_group; }
    std::vector<Clock::time_point> Heard()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_heard;
    }

private:
    const int32_t m_group;
    const int32_t m_userID;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_heard;
};

// The delay of each moment from the latest click that had entered the
// microphone by then.
std::vector<double> DelaysFromClicks(const std::vector<Clock::time_point>& ears, Clock::time_point captureStart,
                                     const std::vector<long>& clicks)
{
    std::vector<double> delays;
    for (const Clock::time_point& ear : ears)
    {
        double best = -1;
        for (long click : clicks)
        {
            const Clock::time_point mouth = captureStart + std::chrono::microseconds(long(click * 1e6 / RATE));
            if (mouth <= ear)
                best = std::chrono::duration<double, std::milli>(ear - mouth).count();
        }
        if (best >= 0)
            delays.push_back(best);
    }
    return delays;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Delays
{
    std::vector<double> heard;   // to the recording
    std::vector<double> decoded; // to B's engine
};

// One run in a playback mode; the delays in ms.
Delays Run(VirtualSoundDevice& device, uint16_t tcp, uint16_t udp, int mode)
{
    std::vector<int16_t> capture(size_t(LEAD_IN + CLICKS * CLICK_EVERY + RATE), 0);
    std::vector<long> clicks;
    for (int k = 0; k < CLICKS; k++)
    {
        const long at = LEAD_IN + long(k) * CLICK_EVERY;
        clicks.push_back(at);
        for (int i = 0; i < CLICK_LENGTH; i++)
            capture[size_t(at + i)] = int16_t(20000 * std::sin(2 * M_PI * 1000.0 * i / RATE));
    }
    device.SetCaptureInput(capture);
    const std::string captureCopy = device.Home() + "/capture-copy.raw";
    const std::string recording = device.Home() + "/playback-out.raw";

    Client a(L"a"), b(L"b");
    if (!a.Enter(device.CaptureDevice(), device.DuplexDevice(), mode, tcp, udp) ||
        !b.Enter(device.DuplexDevice(), device.PlaybackDevice(), mode, tcp, udp))
    {
        std::fprintf(stderr, "the clients did not get into the channel\n");
        return {};
    }
    ClickWatcher decoded(b.node->GetSoundGroupID(), a.node->GetUserID());
    TalkingUsers::Instance()->AddListener(&decoded);

    std::vector<Growth> captured, written;
    bool watching = true;
    std::mutex mutex;
    std::thread watcher([&] {
        for (;;)
        {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!watching)
                    return;
            }
            const Clock::time_point now = Clock::now();
            const long c = FileSamples(captureCopy), w = FileSamples(recording);
            if (captured.empty() || captured.back().samples != c)
                captured.push_back({now, c});
            if (written.empty() || written.back().samples != w)
                written.push_back({now, w});
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    a.node->StartTransmitting();
    std::this_thread::sleep_for(milliseconds(1000 * (LEAD_IN + CLICKS * CLICK_EVERY) / RATE + 300));
    a.node->StopTransmitting();
    std::this_thread::sleep_for(milliseconds(300));
    {
        std::lock_guard<std::mutex> guard(mutex);
        watching = false;
    }
    watcher.join();
    TalkingUsers::Instance()->RemoveListener(&decoded);

    const std::vector<int16_t> heard = device.ReadPlayback();
    const Clock::time_point captureStart = CaptureLine(captured);
    std::vector<Clock::time_point> ears;
    for (long onset : Onsets(heard))
    {
        Clock::time_point ear;
        if (TimeWhenReached(written, onset + 1, ear))
            ears.push_back(ear);
    }
    return {DelaysFromClicks(ears, captureStart, clicks), DelaysFromClicks(decoded.Heard(), captureStart, clicks)};
}

} // namespace

int main()
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    if (!device.Ready())
    {
        std::fprintf(stderr, "no virtual sound device: %s\n", device.Error().c_str());
        return 1;
    }
    testsupport::LoopbackDaemon daemon;
    if (!daemon.Start())
    {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    const uint16_t tcp = daemon.tcpPort, udp = daemon.udpPort;
    TalkingUsers::Instance()->Start();

    int spp = 0;
    velmoran::client::CalcFramesPerPacket(BANDMODE, QUALITY, &spp, nullptr, nullptr);
    const double packetMs = 1000.0 * spp / RATE;
    const double periodMs = 1000.0 * DEVICE_PERIOD / RATE;
    const double floorMs = packetMs + periodMs;
    std::printf("band mode %d quality %d: %.0f ms packets; device period %.0f ms; floor %.0f ms\n", BANDMODE,
                QUALITY, packetMs, periodMs, floorMs);
    unsigned long ringPeriod = 0, ringFrames = 0;
    SmallestOutputRing(VirtualSoundDevice::PLAYBACK_NAME, ringPeriod, ringFrames);
    const double ringMs = 1000.0 * double(ringFrames) / RATE;
    std::printf("output device: smallest ALSA period %lu, buffer %lu frames (%.0f ms); PortAudio reports %.0f ms "
                "output latency; floor with the ring %.0f ms\n",
                ringPeriod, ringFrames, ringMs, ReportedOutputLatency(device.PlaybackDevice(), spp),
                floorMs + ringMs);
    std::printf("load average before: %s\n", LoadAverage().c_str());
    std::printf("%-12s %-8s %7s %10s %10s %10s %10s %10s\n", "mode", "to", "clicks", "median ms", "min ms", "max ms",
                "x floor", "x +ring");
    const struct
    {
        int mode;
        const char* name;
    } modes[] = {{velmoran::client::PLAYBACKMODE_LOWLATENCY, "low latency"},
                 {velmoran::client::PLAYBACKMODE_STABLE, "stable"},
                 {velmoran::client::PLAYBACKMODE_JITTER, "jitter"}};
    double lowLatencyHeard = 0, lowLatencyDecoded = 0;
    for (const auto& m : modes)
    {
        const Delays delays = Run(device, tcp, udp, m.mode);
        const struct
        {
            const char* to;
            const std::vector<double>& ms;
            double* lowLatency;
        } rows[] = {{"recorded", delays.heard, &lowLatencyHeard}, {"decoded", delays.decoded, &lowLatencyDecoded}};
        for (const auto& row : rows)
        {
            if (row.ms.empty())
            {
                std::printf("%-12s %-8s %7s\n", m.name, row.to, "none heard");
                continue;
            }
            const double median = Median(row.ms);
            if (m.mode == velmoran::client::PLAYBACKMODE_LOWLATENCY)
                *row.lowLatency = median;
            std::printf("%-12s %-8s %7zu %10.1f %10.1f %10.1f %10.2f %10.2f\n", m.name, row.to, row.ms.size(),
                        median, *std::min_element(row.ms.begin(), row.ms.end()),
                        *std::max_element(row.ms.begin(), row.ms.end()), median / floorMs,
                        median / (floorMs + ringMs));
        }
        if (!delays.heard.empty() && !delays.decoded.empty())
            std::printf("%-12s decoded to recorded: %.1f ms (medians)\n", m.name,
                        Median(delays.heard) - Median(delays.decoded));
    }
    std::printf("goal: low latency at most 1.5 x floor, to the recording: %.2f -> %s\n", lowLatencyHeard / floorMs,
                lowLatencyHeard > 0 && lowLatencyHeard <= 1.5 * floorMs ? "met" : "NOT met");
    std::printf("      the engine's part, to the decoded click: %.2f -> %s\n", lowLatencyDecoded / floorMs,
                lowLatencyDecoded > 0 && lowLatencyDecoded <= 1.5 * floorMs ? "met" : "NOT met");
    std::printf("      to the recording, with the output device's ring in the floor: %.2f -> %s\n",
                lowLatencyHeard / (floorMs + ringMs),
                lowLatencyHeard > 0 && lowLatencyHeard <= 1.5 * (floorMs + ringMs) ? "met" : "NOT met");
    std::printf("load average after: %s\n", LoadAverage().c_str());
    TalkingUsers::Instance()->Stop();
    daemon.Stop();
    return 0;
}
