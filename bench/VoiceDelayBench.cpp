// Mouth-to-ear delay of voice through the daemon on 127.0.0.1, on the
// virtual sound device (a paced JACK dummy server) at several periods, each
// in a process of its own with a server of its own. Two client engines in
// that process: A's microphone is a file of clicks, one every half second; A
// transmits all the time, so B's playback runs without a break and is
// recorded. A thread watches both files grow (the capture copy that A's
// engine reads, the recording that B's engine writes), which ties sample
// positions to the clock:
//   mouth = when a click's first sample entered A's capture (the capture's
//           steady line: the earliest time any sample could have been there,
//           bounded by the capture copy, which the file plugin writes a
//           buffer behind, and by A's own capture blocks);
//   captured = when A's engine had the capture block with the click;
//   ear   = when B's recording grew past the click's onset: ALSA's file
//           plugin writes frames only once they can no longer be rewound,
//           so this includes the output device's buffer;
//   decoded = when B's engine decoded the click (its talking listeners get
//           the samples from the playback callback), the engine's own part.
// The floor is what no engine can beat: the packet (the encoder waits for
// all of it) plus one device period (capture is delivered a period at a time).
// Playback adds the output device's own ring: ALSA's jack plugin grants no
// period below JACK's and no fewer than two periods, and PortAudio keeps that
// ring full. The bench asks ALSA for that smallest ring and prints the ratio
// against the floor with it too.
//
// Each mode's run starts with a recording of its own: the file plugin does
// not truncate the file it writes, so a run that found the last one's clicks
// in it timed them by when the watcher began (one figure for every click, and
// earlier than the decoding). A click whose onset the file held before the
// run's watcher looked is not timed, and a leg that comes out negative or a
// figure that stays the same over many clicks is printed as not measured,
// never as a goal met.
//
// First words: members that start to talk (one, or eight at once) on the
// listener's engine, their first packet against the first buffer of the
// device that plays it, on a talk that starts a stream (the first of the
// session, which opens devices, and later ones, which find streams kept
// running for them) and on one that comes while the stream still runs (the
// baseline). What follows that buffer (the device's ring) is the same for
// both. Goal: within one device period of the baseline.
//
// Loopback only; every wait is bounded; the daemon and the JACK servers are
// stopped by their pids.

#include "client/ClientListener.h"
#include "client/ClientNode.h"
#include "client/ClientUser.h"
#include "client/codec/Codec.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexPreprocessor.h"
#include "client/sound/TalkingUsers.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/daemon/DaemonTestSupport.h"
#include "tests/support/CrashTrace.h"
#include "tests/support/PrivateSharedMemory.h"
#include "tests/support/VirtualSoundDevice.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cctype>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int RATE = 16000;
const int BANDMODE = 1;
const int QUALITY = 5;
const int PERIODS[] = {512, 256, 128, 64}; // the virtual device's periods tried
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

// How far the click's onset moves through the encoder thread's own steps
// alone (the preprocessor when it denoises, then Speex encoding and
// decoding), in samples; -1 when it is not found.
long CodecShift(bool denoise)
{
    using namespace velmoran::client;
    SpeexEncoder encoder;
    SpeexDecoder decoder;
    SpeexPreprocessor preprocessor;
    if (!encoder.Init(BANDMODE, QUALITY) || !decoder.Init(BANDMODE) || !preprocessor.Init(BANDMODE))
        return -1;
    preprocessor.EnableDenoise(denoise);
    const int frame = GetBandModeFrameSize(BANDMODE);
    const int bytes = GetBandModeEncodedFrameSize(BANDMODE, QUALITY);
    const long at = 5 * frame + 1;
    std::vector<int16_t> in(size_t(frame) * 20, 0), out(in.size(), 0);
    for (int i = 0; i < CLICK_LENGTH; i++)
        in[size_t(at + i)] = int16_t(20000 * std::sin(2 * M_PI * 1000.0 * i / RATE));
    std::vector<char> packet(static_cast<size_t>(bytes));
    for (size_t f = 0; f + size_t(frame) <= in.size(); f += size_t(frame))
    {
        if (denoise)
            preprocessor.Preprocess(&in[f]);
        std::fill(packet.begin(), packet.end(), char(0));
        encoder.Encode(&in[f], packet.data(), bytes);
        decoder.Decode(bytes, 1, packet.data(), bytes, &out[f], frame);
    }
    for (size_t i = 0; i < out.size(); i++)
    {
        if (std::abs(out[i]) >= ONSET)
            return long(i) - at;
    }
    return -1;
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
    bool Enter(int input, int output, int mode, uint16_t tcp, uint16_t udp, bool denoise = true)
    {
        node->SetPlaybackMode(mode);
        return node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, input, output, BANDMODE, 1, QUALITY, 2) &&
               node->SetDenoising(denoise) &&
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
            {
                m_heard.push_back(now);
                m_after.push_back(count - i);
            }
            return;
        }
    }
    int32_t GetSoundGroupID() override { return m_group; }
    std::vector<Clock::time_point> Heard()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_heard;
    }
    // For each click heard, the samples of its buffer from the onset on.
    std::vector<int32_t> After()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_after;
    }

private:
    const int32_t m_group;
    const int32_t m_userID;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_heard;
    std::vector<int32_t> m_after;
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
    std::vector<double> heard;    // to the recording
    std::vector<double> decoded;  // to B's engine
    std::vector<double> captured; // to A's engine (its capture block with the click)
    double pace = 0;             // frames a second the recording grew by
    double lineMoved = 0;        // ms the mouth line moved before the capture copy's
};

// Frames a second over the log, from its first growth to its last.
double Pace(const std::vector<Growth>& log)
{
    if (log.size() < 3)
        return 0;
    const Growth& first = log[1]; // the first entry is the empty file
    const Growth& last = log.back();
    const double seconds = std::chrono::duration<double>(last.when - first.when).count();
    return seconds > 0 ? double(last.samples - first.samples) / seconds : 0;
}

int CountXruns(const std::string& log)
{
    int count = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        std::transform(line.begin(), line.end(), line.begin(), [](char c) { return char(std::tolower(c)); });
        if (line.find("xrun") != std::string::npos)
            count++;
    }
    return count;
}

// Where PortAudio's ALSA host API lists no device: whether the server
// itself keeps pace, through PortAudio's JACK host API (frames a second
// over two seconds of playback; 0 when it cannot be opened).
double JackApiPace(double& latencyMs)
{
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
    if (!info || info->defaultOutputDevice < 0)
        return 0;
    PaStreamParameters params = {info->defaultOutputDevice, 1, paFloat32,
                                 Pa_GetDeviceInfo(info->defaultOutputDevice)->defaultLowOutputLatency, nullptr};
    std::atomic<long> frames{0};
    PaStream* stream = nullptr;
    auto callback = [](const void*, void* out, unsigned long n, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
        std::memset(out, 0, n * sizeof(float));
        *static_cast<std::atomic<long>*>(user) += long(n);
        return int(paContinue);
    };
    if (Pa_OpenStream(&stream, nullptr, &params, RATE, paFramesPerBufferUnspecified, paClipOff, callback,
                      &frames) != paNoError)
        return 0;
    latencyMs = 1000.0 * Pa_GetStreamInfo(stream)->outputLatency;
    Pa_StartStream(stream);
    std::this_thread::sleep_for(milliseconds(500));
    const long startFrames = frames;
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(milliseconds(2000));
    const long endFrames = frames;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    return double(endFrames - startFrames) / seconds;
}

// One run in a playback mode; the delays in ms.
Delays Run(VirtualSoundDevice& device, uint16_t tcp, uint16_t udp, int mode, bool denoise)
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
    // A recording of this run's own: no stream of an earlier run writes on,
    // and the file starts empty.
    velmoran::sound::SoundSystem::Instance()->CloseIdleStreams();
    ::unlink(recording.c_str());

    Client a(L"a"), b(L"b");
    if (!a.Enter(device.CaptureDevice(), device.DuplexDevice(), mode, tcp, udp, denoise) ||
        !b.Enter(device.DuplexDevice(), device.PlaybackDevice(), mode, tcp, udp))
    {
        std::fprintf(stderr, "the clients did not get into the channel\n");
        return {};
    }
    ClickWatcher decoded(b.node->GetSoundGroupID(), a.node->GetUserID());
    TalkingUsers::Instance()->AddListener(&decoded);
    ClickWatcher ownVoice(a.node->GetSoundGroupID(), a.node->GetUserID());
    TalkingUsers::Instance()->AddListener(&ownVoice);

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
    TalkingUsers::Instance()->RemoveListener(&ownVoice);

    const std::vector<int16_t> heard = device.ReadPlayback();
    // The file plugin writes the capture copy behind the reads, so its line
    // can be late. A's capture block with a click bounds it too: every
    // sample of that block was in when A's engine saw it, and the block's
    // last sample sits on a period's end now and then. The earliest bound holds.
    const Clock::time_point copyLine = CaptureLine(captured);
    Clock::time_point captureStart = copyLine;
    const std::vector<Clock::time_point> seenTimes = ownVoice.Heard();
    const std::vector<int32_t> seenAfter = ownVoice.After();
    for (size_t h = 0; h < seenTimes.size(); h++)
    {
        for (long click : clicks)
        {
            const std::chrono::microseconds at(long(click * 1e6 / RATE));
            const double off = std::chrono::duration<double, std::milli>(seenTimes[h] - (copyLine + at)).count();
            if (std::abs(off) < 1000.0 * CLICK_EVERY / RATE / 2)
                captureStart = std::min(
                    captureStart, seenTimes[h] - std::chrono::microseconds(long((click + seenAfter[h]) * 1e6 / RATE)));
        }
    }
    const double lineMoved = std::chrono::duration<double, std::milli>(copyLine - captureStart).count();
    std::vector<Clock::time_point> ears;
    for (long onset : Onsets(heard))
    {
        // An onset the file held when the watcher first looked has no time.
        Clock::time_point ear;
        if (!written.empty() && written.front().samples <= onset && TimeWhenReached(written, onset + 1, ear))
            ears.push_back(ear);
    }
    return {DelaysFromClicks(ears, captureStart, clicks), DelaysFromClicks(decoded.Heard(), captureStart, clicks),
            DelaysFromClicks(ownVoice.Heard(), captureStart, clicks), Pace(written), lineMoved};
}

// ---- first words ----

// Takes the talking news of the members; never blocks.
class TalkNews : public velmoran::client::ClientUserListener
{
public:
    void OnUserTalking(int) override {}
    void OnUserStoppedTalking(int) override { ++stopped; }
    void OnSoundDeviceError(int) override { ++errors; }
    std::atomic<int> stopped{0};
    std::atomic<int> errors{0};
};

// When each member's voice first reached a device buffer after Arm(), on the
// talking-users thread (the playback callback posts what it decoded).
class FirstVoice : public TalkingListener
{
public:
    explicit FirstVoice(int32_t group) : m_group(group) {}
    void Arm()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_first.clear();
    }
    void OnTalk(int32_t userID, int32_t, const int16_t* samples, int32_t count) override
    {
        if (!samples || count <= 0)
            return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_first.emplace(userID, now);
    }
    int32_t GetSoundGroupID() override { return m_group; }
    std::map<int32_t, Clock::time_point> First()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_first;
    }

private:
    const int32_t m_group;
    std::mutex m_mutex;
    std::map<int32_t, Clock::time_point> m_first;
};

// A tone, coded as the talkers send it.
std::vector<std::string> TonePackets(int count)
{
    using namespace velmoran::client;
    SpeexEncoder encoder;
    encoder.Init(BANDMODE, QUALITY);
    const int frame = GetBandModeFrameSize(BANDMODE);
    const int bytes = GetBandModeEncodedFrameSize(BANDMODE, QUALITY);
    int fpp = 0;
    CalcFramesPerPacket(BANDMODE, QUALITY, nullptr, &fpp, nullptr);
    std::vector<std::string> packets;
    std::vector<int16_t> samples(static_cast<size_t>(frame));
    long t = 0;
    for (int p = 0; p < count; p++)
    {
        std::string packet;
        for (int f = 0; f < fpp; f++)
        {
            for (int16_t& sample : samples)
                sample = int16_t(10000 * std::sin(2 * M_PI * 440.0 * double(t++) / RATE));
            std::vector<char> out(size_t(bytes), 0);
            encoder.Encode(samples.data(), out.data(), bytes);
            packet.append(out.data(), out.size());
        }
        packets.push_back(packet);
    }
    return packets;
}

// Every member sends `packets` packets at the talkers' pace, numbered on from
// `number`; returns when the first packet of each went in.
Clock::time_point Talk(const std::vector<std::shared_ptr<velmoran::client::ClientUser>>& users,
                       const std::vector<std::string>& tone, int& number, int packets)
{
    Clock::time_point first;
    Clock::time_point next = Clock::now();
    for (int i = 0; i < packets; i++)
    {
        std::this_thread::sleep_until(next);
        if (i == 0)
            first = Clock::now();
        const std::string& packet = tone[size_t(i) % tone.size()];
        for (const auto& user : users)
            user->AddAudioPacket(packet.data(), int(packet.size()), number & 0xffff);
        ++number;
        next += milliseconds(40);
    }
    return first;
}

// The delays from a talk's first packet to the first buffer that played it,
// one per member (ms); a member never heard is left out.
void Collect(FirstVoice& voice, Clock::time_point sent, const std::vector<int32_t>& ids, std::vector<double>& into)
{
    const auto first = voice.First();
    for (int32_t id : ids)
    {
        auto it = first.find(id);
        if (it != first.end())
            into.push_back(std::chrono::duration<double, std::milli>(it->second - sent).count());
    }
}

void FirstWords(VirtualSoundDevice& device, int members, double periodMs)
{
    using velmoran::client::ClientUser;
    const int ROUNDS = 6;
    const int TALK = 13; // about half a second
    velmoran::sound::SoundSystem* sound = velmoran::sound::SoundSystem::Instance();
    sound->CloseIdleStreams();
    const int32_t group = sound->NewSoundGroup();
    FirstVoice voice(group);
    TalkingUsers::Instance()->AddListener(&voice);
    TalkNews news;
    int fpp = 0;
    velmoran::client::CalcFramesPerPacket(BANDMODE, QUALITY, nullptr, &fpp, nullptr);
    std::vector<std::shared_ptr<ClientUser>> users;
    std::vector<int32_t> ids;
    for (int i = 0; i < members; i++)
    {
        auto user = std::make_shared<ClientUser>(nullptr, 100 + i, &news);
        user->SetBandMode(BANDMODE);
        user->SetFrameSize(velmoran::client::GetBandModeFrameSize(BANDMODE));
        user->SetEncodedFrameSize(velmoran::client::GetBandModeEncodedFrameSize(BANDMODE, QUALITY));
        user->SetFramesPerPacket(fpp);
        user->OpenSoundStream(sound, group, device.PlaybackDevice(), 1);
        user->SetPlaybackMode(velmoran::client::PLAYBACKMODE_LOWLATENCY);
        users.push_back(user);
        ids.push_back(100 + i);
    }
    // As in a session: the members were there a moment before anyone talks,
    // long enough for the node to hold a running stream for their voices.
    const Clock::time_point prepared = Clock::now() + milliseconds(5000);
    while (sound->GetSharedStreamCount() == 0 && Clock::now() < prepared)
        std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100));
    const std::vector<std::string> tone = TonePackets(TALK);
    std::vector<double> opening, pooled, open;
    int number = 1;
    auto awaitEnd = [&](int stoppedBefore) {
        const Clock::time_point limit = Clock::now() + milliseconds(5000);
        while (news.stopped < stoppedBefore + members && Clock::now() < limit)
            std::this_thread::sleep_for(milliseconds(10));
        std::this_thread::sleep_for(milliseconds(200));
    };
    for (int round = 0; round < ROUNDS; round++)
    {
        // A talk that starts the stream.
        int stopped = news.stopped;
        voice.Arm();
        Clock::time_point sent = Talk(users, tone, number, TALK);
        std::this_thread::sleep_for(milliseconds(100));
        Collect(voice, sent, ids, round == 0 ? opening : pooled);
        // A pause shorter than the end of a talk, and the next words come
        // while the stream still runs.
        std::this_thread::sleep_for(milliseconds(100));
        voice.Arm();
        sent = Talk(users, tone, number, TALK);
        std::this_thread::sleep_for(milliseconds(100));
        Collect(voice, sent, ids, open);
        awaitEnd(stopped);
    }
    const size_t held = sound->GetSharedStreamCount();
    for (const auto& user : users)
        user->CloseSoundStream();
    TalkingUsers::Instance()->RemoveListener(&voice);
    sound->RemoveSoundGroup(group);

    auto row = [&](const char* what, const std::vector<double>& ms) {
        if (ms.empty())
        {
            std::printf("  %-40s %s\n", what, "none heard");
            return;
        }
        std::printf("  %-40s %5zu %10.1f %10.1f %10.1f\n", what, ms.size(), Median(ms),
                    *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    };
    std::printf("first words, %d member%s starting at once: first packet to the first device buffer with it\n",
                members, members == 1 ? "" : "s");
    std::printf("  %-40s %5s %10s %10s %10s\n", "talk", "n", "median ms", "min ms", "max ms");
    row("first of the session", opening);
    row("later talks", pooled);
    row("baseline: the stream still runs", open);
    std::printf("  shared streams held: %zu; device errors %d\n", held, news.errors.load());
    auto spread = [](const std::vector<double>& ms) {
        return ms.size() > 2 && *std::min_element(ms.begin(), ms.end()) != *std::max_element(ms.begin(), ms.end());
    };
    // The first talk is one round: its members' figures, or one member's.
    const bool measurable = spread(pooled) && spread(open) && !opening.empty();
    if (!measurable)
    {
        std::printf("  goal: within one period (%.0f ms) of the baseline: not measured\n", periodMs);
        return;
    }
    if (members > 8)
    {
        // Many at once: every one heard, the last within 2 s.
        const double last = *std::max_element(opening.begin(), opening.end());
        const bool all = int(opening.size()) == members;
        std::printf("  goal: all %d heard within 2 s of the first packet: %zu heard, the last after %.1f ms -> %s\n",
                    members, opening.size(), last, all && last <= 2000.0 ? "met" : "NOT met");
        return;
    }
    const double first = Median(opening) - Median(open);
    const double later = Median(pooled) - Median(open);
    const bool met = first <= periodMs && later <= periodMs;
    std::printf("  goal: within one period (%.0f ms) of the baseline: first talk %+.1f ms, later talks %+.1f ms -> "
                "%s\n",
                periodMs, first, later, met ? "met" : "NOT met");
}

} // namespace

namespace {

// One period, in this process: prints its table and ends with one line
// "verdict <period> <floor ms> <low latency recorded ms> <state>" for the
// summary.
int RunPeriod(int period)
{
    std::printf("\n=== device period %d frames (%.0f ms), a JACK server of its own\n", period, 1000.0 * period / RATE);
    VirtualSoundDevice& device = VirtualSoundDevice::Get(period);
    if (!device.Ready())
    {
        std::printf("no virtual sound device: %s\n", device.Error().c_str());
        std::printf("verdict %d 0 0 no-server\n", period);
        return 1;
    }
    int spp = 0;
    velmoran::client::CalcFramesPerPacket(BANDMODE, QUALITY, &spp, nullptr, nullptr);
    const double packetMs = 1000.0 * spp / RATE;
    const double periodMs = 1000.0 * period / RATE;
    const double floorMs = packetMs + periodMs;
    std::printf("band mode %d quality %d: %.0f ms packets; device period %.0f ms; floor %.0f ms\n", BANDMODE,
                QUALITY, packetMs, periodMs, floorMs);
    std::printf("load average before: %s\n", LoadAverage().c_str());
    if (device.PlaybackDevice() < 0 || device.CaptureDevice() < 0 || device.DuplexDevice() < 0)
    {
        double latencyMs = 0;
        const double pace = JackApiPace(latencyMs);
        std::printf("PortAudio's ALSA host API lists no device at this period (its device probe asks ALSA for a "
                    "period near 128 frames\nwith an uninitialised direction, read as \"above 128\", which the jack "
                    "plugin refuses where JACK's period is 128 or less).\n");
        std::printf("the server itself through PortAudio's JACK host API: %.0f frames a second (%.0f ms output "
                    "latency); JACK xruns logged: %d\n",
                    pace, latencyMs, CountXruns(device.ServerLog()));
        std::printf("verdict %d %.0f 0 not-listed\n", period, floorMs);
        return 0;
    }
    testsupport::LoopbackDaemon daemon;
    if (!daemon.Start())
    {
        std::printf("the daemon did not start\n");
        std::printf("verdict %d %.0f 0 no-daemon\n", period, floorMs);
        return 1;
    }
    const uint16_t tcp = daemon.tcpPort, udp = daemon.udpPort;
    TalkingUsers::Instance()->Start();

    unsigned long ringPeriod = 0, ringFrames = 0;
    SmallestOutputRing(VirtualSoundDevice::PLAYBACK_NAME, ringPeriod, ringFrames);
    const double ringMs = 1000.0 * double(ringFrames) / RATE;
    std::printf("output device: smallest ALSA period %lu, buffer %lu frames (%.0f ms); PortAudio reports %.0f ms "
                "output latency; floor with the ring %.0f ms\n",
                ringPeriod, ringFrames, ringMs, ReportedOutputLatency(device.PlaybackDevice(), spp),
                floorMs + ringMs);
    const long shiftDenoised = CodecShift(true), shiftPlain = CodecShift(false);
    std::printf("encoder thread's steps alone move a click by %.1f ms denoised, %.1f ms not (Speex's lookahead; the "
                "preprocessor's frame)\n",
                1000.0 * double(shiftDenoised) / RATE, 1000.0 * double(shiftPlain) / RATE);
    std::printf("%-12s %-8s %7s %10s %10s %10s %10s %10s\n", "mode", "to", "clicks", "median ms", "min ms", "max ms",
                "x floor", "x +ring");
    // The engine denoises unless told not to (the library's default); the
    // hosts' settings default to no denoising: both are measured.
    const struct
    {
        int mode;
        const char* name;
        bool denoise;
    } modes[] = {{velmoran::client::PLAYBACKMODE_LOWLATENCY, "low latency", true},
                 {velmoran::client::PLAYBACKMODE_STABLE, "stable", true},
                 {velmoran::client::PLAYBACKMODE_JITTER, "jitter", true},
                 {velmoran::client::PLAYBACKMODE_LOWLATENCY, "low, no dn", false}};
    double lowLatencyHeard = 0, lowLatencyDecoded = 0, plainHeard = 0, slowestPace = 1e9;
    for (const auto& m : modes)
    {
        Delays delays = Run(device, tcp, udp, m.mode, m.denoise);
        // A recording that cannot be right is not a figure.
        const char* unmeasured = nullptr;
        if (!delays.heard.empty() && !delays.decoded.empty() && Median(delays.heard) < Median(delays.decoded))
            unmeasured = "recorded before decoded";
        else if (delays.heard.size() > 2 &&
                 *std::min_element(delays.heard.begin(), delays.heard.end()) ==
                     *std::max_element(delays.heard.begin(), delays.heard.end()))
            unmeasured = "one figure for every click";
        if (unmeasured)
        {
            std::printf("%-12s %-8s %7s (%s)\n", m.name, "recorded", "not measured", unmeasured);
            delays.heard.clear();
        }
        if (!m.denoise)
        {
            plainHeard = delays.heard.empty() ? 0 : Median(delays.heard);
        }
        slowestPace = std::min(slowestPace, delays.pace);
        const struct
        {
            const char* to;
            const std::vector<double>& ms;
            double* lowLatency;
        } rows[] = {{"recorded", delays.heard, &lowLatencyHeard},
                    {"decoded", delays.decoded, &lowLatencyDecoded},
                    {"captured", delays.captured, nullptr}};
        for (const auto& row : rows)
        {
            if (row.ms.empty())
            {
                if (!(unmeasured && row.lowLatency == &lowLatencyHeard))
                    std::printf("%-12s %-8s %7s\n", m.name, row.to, "none heard");
                continue;
            }
            const double median = Median(row.ms);
            if (m.mode == velmoran::client::PLAYBACKMODE_LOWLATENCY && m.denoise && row.lowLatency)
                *row.lowLatency = median;
            std::printf("%-12s %-8s %7zu %10.1f %10.1f %10.1f %10.2f %10.2f\n", m.name, row.to, row.ms.size(),
                        median, *std::min_element(row.ms.begin(), row.ms.end()),
                        *std::max_element(row.ms.begin(), row.ms.end()), median / floorMs,
                        median / (floorMs + ringMs));
        }
        if (!delays.heard.empty() && !delays.decoded.empty() && !delays.captured.empty())
            std::printf("%-12s medians: mouth to captured %.1f ms, captured to decoded %.1f, decoded to recorded "
                        "%.1f (mouth line %.1f ms before the capture copy's)\n",
                        m.name, Median(delays.captured), Median(delays.decoded) - Median(delays.captured),
                        Median(delays.heard) - Median(delays.decoded), delays.lineMoved);
    }
    const int xruns = CountXruns(device.ServerLog());
    std::printf("device pace: the recording grew at %.0f frames a second at the slowest (16000 paced); JACK xruns "
                "logged: %d\n",
                slowestPace, xruns);
    const bool met = lowLatencyHeard > 0 && lowLatencyHeard <= 1.5 * floorMs;
    if (lowLatencyHeard > 0)
        std::printf("goal: low latency at most 1.5 x floor (%.0f ms), to the recording: %.1f ms, %.2f -> %s\n",
                    1.5 * floorMs, lowLatencyHeard, lowLatencyHeard / floorMs, met ? "met" : "NOT met");
    else
        std::printf("goal: low latency at most 1.5 x floor (%.0f ms), to the recording: not measured\n",
                    1.5 * floorMs);
    if (plainHeard > 0)
        std::printf("      the same without denoising: %.1f ms, %.2f -> %s\n", plainHeard, plainHeard / floorMs,
                    plainHeard <= 1.5 * floorMs ? "met" : "NOT met");
    else
        std::printf("      the same without denoising: not measured\n");
    std::printf("      the engine's part, to the decoded click: %.2f -> %s\n", lowLatencyDecoded / floorMs,
                lowLatencyDecoded > 0 && lowLatencyDecoded <= 1.5 * floorMs ? "met" : "NOT met");
    std::printf("      to the recording, with the output device's ring in the floor: %.2f -> %s\n",
                lowLatencyHeard / (floorMs + ringMs),
                lowLatencyHeard > 0 && lowLatencyHeard <= 1.5 * (floorMs + ringMs) ? "met" : "NOT met");
    for (int members : {1, 8, 120})
        FirstWords(device, members, periodMs);
    std::printf("load average after: %s\n", LoadAverage().c_str());
    TalkingUsers::Instance()->Stop();
    daemon.Stop();
    const bool paced = slowestPace > 0.95 * RATE && xruns == 0;
    std::printf("verdict %d %.0f %.1f %s%s %.1f\n", period, floorMs, lowLatencyHeard,
                lowLatencyHeard <= 0 ? "unmeasured" : met ? "met" : "not-met", paced ? "" : "-unpaced", plainHeard);
    return 0;
}

} // namespace

// voice_delay_bench [period ...]: 512, 256, 128 and 64 frames by default.
int main(int argc, char** argv)
{
    // Before any thread or child: the period processes and their JACK
    // servers then share this run's own /dev/shm.
    const bool privateShm = MakePrivateSharedMemory();
    // A period's process that dies prints its stack on stderr first.
    crashtrace::Install();
    std::vector<int> periods;
    for (int i = 1; i < argc; i++)
    {
        const int p = std::atoi(argv[i]);
        if (p < 16 || p > 4096 || (p & (p - 1)) != 0)
        {
            std::fprintf(stderr, "usage: %s [period ...] (powers of two, 16 to 4096)\n", argv[0]);
            return 2;
        }
        periods.push_back(p);
    }
    if (periods.empty())
        periods.assign(std::begin(PERIODS), std::end(PERIODS));
    std::printf("%s\n", SharedMemoryNote(privateShm));
    std::vector<std::string> verdicts;
    for (int period : periods)
    {
        // A process each: PortAudio lists the devices once, and a JACK
        // server's period is fixed when it starts.
        std::fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0)
        {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
            // Line by line, so that a process that dies leaves what it printed.
            std::setvbuf(stdout, nullptr, _IOLBF, 0);
            std::exit(RunPeriod(period));
        }
        const size_t verdictsBefore = verdicts.size();
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[1024];
        while (in && std::fgets(line, sizeof(line), in))
        {
            if (std::strncmp(line, "verdict ", 8) == 0)
                verdicts.push_back(line + 8);
            else
                std::fputs(line, stdout);
            std::fflush(stdout);
        }
        if (in)
            std::fclose(in);
        int status = 0;
        waitpid(child, &status, 0);
        // A period whose process died is said so, not left out of the summary.
        if (verdicts.size() == verdictsBefore)
        {
            if (WIFSIGNALED(status))
                std::printf("period %d: its process was killed by signal %d (%s) before its verdict\n", period,
                            WTERMSIG(status), strsignal(WTERMSIG(status)));
            else
                std::printf("period %d: its process ended with status %d before its verdict\n", period,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            verdicts.push_back(std::to_string(period) + " 0 0 ended-early\n");
        }
    }
    std::printf("\nsummary: low latency, mouth to the recording, against 1.5 x floor (packet + period)\n");
    std::printf("%8s %10s %10s %12s %8s %12s  %s\n", "period", "floor ms", "goal ms", "measured ms", "x floor",
                "no denoise", "verdict");
    for (const std::string& v : verdicts)
    {
        int period = 0;
        double floorMs = 0, heard = 0, plain = 0;
        char state[64] = "";
        if (std::sscanf(v.c_str(), "%d %lf %lf %63s %lf", &period, &floorMs, &heard, state, &plain) < 4)
            continue;
        const std::string s(state);
        const char* text = s == "met"               ? "met"
                           : s == "not-met"         ? "NOT met"
                           : s == "met-unpaced"     ? "met, but the device lost periods"
                           : s == "not-met-unpaced" ? "NOT met, and the device lost periods"
                           : s == "not-listed"      ? "not run: PortAudio's ALSA host API lists no device"
                           : s == "ended-early"     ? "not run: its process ended before its verdict (above)"
                           : s.rfind("unmeasured", 0) == 0 ? "not measured: the recording could not be timed"
                                                    : "not run";
        if (heard > 0)
            std::printf("%8d %10.0f %10.0f %12.1f %8.2f %12.1f  %s\n", period, floorMs, 1.5 * floorMs, heard,
                        heard / floorMs, plain, text);
        else if (floorMs > 0)
            std::printf("%8d %10.0f %10.0f %12s %8s %12s  %s\n", period, floorMs, 1.5 * floorMs, "-", "-", "-", text);
        else
            std::printf("%8d %10s %10s %12s %8s %12s  %s\n", period, "-", "-", "-", "-", "-", text);
    }
    return 0;
}
