// Client audio benchmark: what the engine's capture and playback paths cost
// on top of the Speex library's own work, measured on the same audio in the
// same run.
//
// Encoder path: captured packets (wideband, quality 5, 640 samples) go
// through the encoder thread (copy, queue, preprocess when on, encode each
// frame into one payload, hand it to the listener); the baseline encodes the
// same packets with bare libspeex calls in a loop.
// Decoder path: packets of many talkers are decoded by the engine's decoder,
// scaled by the user's gain and mixed into one buffer; the baseline does the
// same with bare libspeex calls and the simplest loops.
//
// Shared mix: members played on one device stream by the playback mixer
// (each member's block, its volume, the sum, the limiter; and, on a device
// that plays 48 kHz only, each member's resampler), period by period as the
// device's callback asks, against the plain loop the mix was before the
// limiter (copy each member's block, add with saturation) and, for the 48 kHz
// device, that loop after a bare Speex resampler per member. Quiet members
// leave the limiter idle; eight or more at full level keep it working.
//
// Figures are CPU time (of every thread that does the work), so other load
// on the machine moves them little. Prints each with its ratio to the
// baseline, and how many wideband talkers one core decodes and mixes in
// real time.

#include "client/sound/AudioBackend.h"
#include "client/codec/Codec.h"
#include "client/sound/DeviceCaller.h"
#include "client/EncoderThread.h"
#include "client/sound/PlaybackMixer.h"
#include "client/sound/SoundDevices.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexJitterDecoder.h"
#include "client/codec/SpeexPreprocessor.h"

#include <ace/Init_ACE.h>
#include <speex/speex.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sched.h>
#include <time.h>
#include <vector>

using namespace velmoran::client;

namespace {

const int32_t BANDMODE = BANDMODE_WIDE;
const int32_t QUALITY = 5;
const int32_t COMPLEXITY = 2;
const int32_t RATE = 16000;
const int32_t FRAME = 320;
const int32_t FRAMES_PER_PACKET = 2;
const int32_t PACKET_SAMPLES = FRAME * FRAMES_PER_PACKET;
const int32_t FRAME_BYTES = 42;
const int32_t PACKET_BYTES = FRAME_BYTES * FRAMES_PER_PACKET;
const int32_t USER_GAIN = 1200;

// A voice-like signal: a few tones with a slow swell, and some noise.
std::vector<int16_t> MakeVoice(size_t samples)
{
    std::vector<int16_t> out(samples);
    unsigned seed = 12345;
    for (size_t i = 0; i < samples; ++i) {
        double t = double(i) / RATE;
        double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        double v = 5000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 440 * t + 1) +
                   1500 * std::sin(2 * M_PI * 1250 * t + 2);
        seed = seed * 1103515245 + 12345;
        double noise = double(int((seed >> 16) & 0x7fff) - 16384) / 16384.0 * 300;
        out[i] = int16_t(swell * v + noise);
    }
    return out;
}

// CPU time of the calling thread: the cost of the work, whatever else the
// machine is doing (wall time on a loaded machine measures the load).
double ThreadCpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Counter : public EncoderListener
{
public:
    void OnEncodedAudio(const char*, int32_t len) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bytes += len;
        // The encoder thread is new for each run, so its clock counts only this run.
        m_threadCpu = ThreadCpu();
        if (++m_count == m_expected)
            m_done.notify_all();
    }
    void Expect(size_t n)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_expected = n;
        m_count = 0;
        m_bytes = 0;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, std::chrono::seconds(60), [this] { return m_count >= m_expected; });
    }
    size_t Bytes() const { return m_bytes; }
    double EncoderThreadCpu() const { return m_threadCpu; }

private:
    double m_threadCpu = 0;
    std::mutex m_mutex;
    std::condition_variable m_done;
    size_t m_expected = 0, m_count = 0, m_bytes = 0;
};

// Engine: through the encoder thread, in batches that fit its queue.
double EngineEncode(const std::vector<int16_t>& voice, bool denoise, size_t& bytes)
{
    SpeexEncoder encoder;
    SpeexPreprocessor preprocessor;
    EncoderThread thread(encoder, preprocessor);
    Counter counter;
    thread.SetListener(&counter);
    if (!thread.Start(BANDMODE, QUALITY, COMPLEXITY))
        std::exit(1);
    preprocessor.EnableDenoise(denoise);
    size_t packets = voice.size() / PACKET_SAMPLES;
    const size_t batch = 1000; // below the queue's 2048 blocks
    bytes = 0;
    double producer = 0;
    for (size_t first = 0; first < packets; first += batch) {
        size_t n = std::min(batch, packets - first);
        counter.Expect(n);
        double start = ThreadCpu();
        for (size_t p = first; p < first + n; ++p)
            thread.QueueAudio(&voice[p * PACKET_SAMPLES], PACKET_SAMPLES);
        producer += ThreadCpu() - start;
        if (!counter.Wait())
            std::exit(1);
        bytes += counter.Bytes();
    }
    double encoding = counter.EncoderThreadCpu();
    thread.Stop();
    // The capture side's copy and queueing, plus the encoder thread's work.
    return producer + encoding;
}

// Baseline: bare libspeex, one frame at a time, into one payload per packet.
double BareEncode(const std::vector<int16_t>& voice, bool denoise, size_t& bytes)
{
    SpeexBits bits;
    speex_bits_init(&bits);
    void* state = speex_encoder_init(&speex_wb_mode);
    spx_int32_t q = QUALITY, c = COMPLEXITY;
    speex_encoder_ctl(state, SPEEX_SET_QUALITY, &q);
    speex_encoder_ctl(state, SPEEX_SET_COMPLEXITY, &c);
    SpeexPreprocessState* pre = speex_preprocess_state_init(FRAME, RATE);
    spx_int32_t on = denoise ? 1 : 0;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<int16_t> work(PACKET_SAMPLES);
    char payload[PACKET_BYTES];
    size_t packets = voice.size() / PACKET_SAMPLES;
    bytes = 0;
    double start = ThreadCpu();
    for (size_t p = 0; p < packets; ++p) {
        std::copy(&voice[p * PACKET_SAMPLES], &voice[p * PACKET_SAMPLES] + PACKET_SAMPLES, work.begin());
        int offset = 0;
        for (int f = 0; f < FRAMES_PER_PACKET; ++f) {
            if (denoise)
                speex_preprocess_run(pre, &work[size_t(f * FRAME)]);
            speex_bits_reset(&bits);
            speex_encode_int(state, &work[size_t(f * FRAME)], &bits);
            offset += speex_bits_write(&bits, payload + offset, PACKET_BYTES - offset);
        }
        bytes += size_t(offset);
    }
    double cpu = ThreadCpu() - start;
    speex_preprocess_state_destroy(pre);
    speex_encoder_destroy(state);
    speex_bits_destroy(&bits);
    return cpu;
}

std::vector<std::vector<char>> EncodePackets(const std::vector<int16_t>& voice)
{
    SpeexEncoder encoder;
    encoder.Init(BANDMODE, QUALITY);
    std::vector<std::vector<char>> packets;
    for (size_t p = 0; p + PACKET_SAMPLES <= voice.size(); p += PACKET_SAMPLES) {
        std::vector<char> packet(PACKET_BYTES);
        int32_t offset = 0;
        for (int f = 0; f < FRAMES_PER_PACKET; ++f)
            offset += encoder.Encode(&voice[p + size_t(f * FRAME)], packet.data() + offset, PACKET_BYTES - offset);
        packet.resize(size_t(offset));
        packets.push_back(packet);
    }
    return packets;
}

void Mix(std::vector<int32_t>& mix, const int16_t* samples)
{
    for (int32_t i = 0; i < PACKET_SAMPLES; ++i)
        mix[size_t(i)] += samples[i];
}

// Engine: each talker's decoder, its gain, then the mix.
double EngineDecode(const std::vector<std::vector<char>>& packets, int talkers, int64_t& checksum)
{
    std::vector<SpeexDecoder> decoders(static_cast<size_t>(talkers));
    for (SpeexDecoder& d : decoders)
        d.Init(BANDMODE);
    std::vector<int16_t> out(PACKET_SAMPLES);
    std::vector<int32_t> mix(PACKET_SAMPLES);
    checksum = 0;
    double start = ThreadCpu();
    for (const std::vector<char>& packet : packets) {
        std::fill(mix.begin(), mix.end(), 0);
        for (SpeexDecoder& d : decoders) {
            d.Decode(FRAME_BYTES, FRAMES_PER_PACKET, packet.data(), int32_t(packet.size()), out.data(),
                     PACKET_SAMPLES);
            ApplyGain(out.data(), PACKET_SAMPLES, USER_GAIN);
            Mix(mix, out.data());
        }
        checksum += mix[0];
    }
    return ThreadCpu() - start;
}

// Baseline: bare libspeex calls and plain loops for the gain and the mix.
double BareDecode(const std::vector<std::vector<char>>& packets, int talkers, int64_t& checksum)
{
    std::vector<void*> states;
    std::vector<SpeexBits> bits(static_cast<size_t>(talkers));
    for (int t = 0; t < talkers; ++t) {
        states.push_back(speex_decoder_init(&speex_wb_mode));
        speex_bits_init(&bits[size_t(t)]);
    }
    std::vector<int16_t> out(PACKET_SAMPLES);
    std::vector<int32_t> mix(PACKET_SAMPLES);
    const float factor = USER_GAIN * 0.001f;
    checksum = 0;
    double start = ThreadCpu();
    for (const std::vector<char>& packet : packets) {
        std::fill(mix.begin(), mix.end(), 0);
        for (int t = 0; t < talkers; ++t) {
            for (int f = 0; f < FRAMES_PER_PACKET; ++f) {
                speex_bits_read_from(&bits[size_t(t)], const_cast<char*>(packet.data()) + f * FRAME_BYTES,
                                     FRAME_BYTES);
                speex_decode_int(states[size_t(t)], &bits[size_t(t)], &out[size_t(f * FRAME)]);
            }
            for (int32_t i = 0; i < PACKET_SAMPLES; ++i) {
                float v = out[size_t(i)] * factor;
                out[size_t(i)] = int16_t(v > 32767.f ? 32767 : (v < -32767.f ? -32767 : int32_t(v)));
            }
            Mix(mix, out.data());
        }
        checksum += mix[0];
    }
    double s = ThreadCpu() - start;
    for (int t = 0; t < talkers; ++t) {
        speex_decoder_destroy(states[size_t(t)]);
        speex_bits_destroy(&bits[size_t(t)]);
    }
    return s;
}

// The adaptive (jitter-buffered) playback mode's decoder, for comparison.
double JitterDecode(const std::vector<std::vector<char>>& packets, int talkers)
{
    std::vector<SpeexJitterDecoder> decoders(static_cast<size_t>(talkers));
    for (SpeexJitterDecoder& d : decoders)
        d.Init(BANDMODE);
    std::vector<int16_t> out(PACKET_SAMPLES);
    double start = ThreadCpu();
    int32_t timestamp = 0;
    for (const std::vector<char>& packet : packets) {
        for (SpeexJitterDecoder& d : decoders) {
            for (int f = 0; f < FRAMES_PER_PACKET; ++f)
                d.Put(packet.data() + f * FRAME_BYTES, FRAME_BYTES, timestamp + f * FRAME);
            for (int f = 0; f < FRAMES_PER_PACKET; ++f)
                d.Get(&out[size_t(f * FRAME)]);
        }
        timestamp += PACKET_SAMPLES;
    }
    return ThreadCpu() - start;
}

} // namespace

// ---- the shared mix ----

// One output device whose callbacks the bench runs itself, a period at a
// time, into one buffer: what the sound library's audio thread would do.
class PeriodBackend : public velmoran::sound::AudioBackend
{
public:
    explicit PeriodBackend(int32_t onlyRate) : m_onlyRate(onlyRate) {}

    void Tick(unsigned long frames)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_buffer.size() < frames * 2)
            m_buffer.resize(frames * 2);
        for (Stream* stream : m_streams) {
            if (stream->running)
                stream->params.callback(nullptr, m_buffer.data(), frames, stream->params.userData);
        }
    }
    int64_t Checksum()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_buffer.empty() ? 0 : m_buffer[0];
    }

    bool Initialize() override { return true; }
    bool IsInitialized() override { return true; }
    bool HasSoundSystem(int32_t soundSystem) override { return soundSystem == velmoran::sound::SOUNDSYSTEM_ALSA; }
    int32_t GetDeviceCount() override { return 1; }
    bool GetDeviceInfo(int32_t device, velmoran::sound::AudioDeviceInfo& info) override
    {
        if (device != 0)
            return false;
        info.name = "periods";
        info.soundSystem = velmoran::sound::SOUNDSYSTEM_ALSA;
        info.maxOutputChannels = 2;
        info.defaultSampleRate = m_onlyRate;
        return true;
    }
    int32_t GetDefaultInputDevice() override { return -1; }
    int32_t GetDefaultOutputDevice() override { return 0; }
    velmoran::sound::AudioStream* OpenStream(const velmoran::sound::AudioStreamParams& params) override
    {
        if (params.device != 0 || params.outputChannels < 1 || (m_onlyRate && params.sampleRate != m_onlyRate))
            return nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_streams.push_back(new Stream(*this, params));
        return m_streams.back();
    }
    void Terminate() override {}

private:
    struct Stream : velmoran::sound::AudioStream
    {
        Stream(PeriodBackend& owner, const velmoran::sound::AudioStreamParams& p) : backend(owner), params(p) {}
        bool SetFinishedCallback(velmoran::sound::AudioFinishedCallback) override { return true; }
        bool Start() override { return Set(true); }
        bool Stop() override { return Set(false); }
        bool Abort() override { return Set(false); }
        bool Close() override
        {
            std::lock_guard<std::mutex> guard(backend.m_mutex);
            backend.m_streams.erase(std::find(backend.m_streams.begin(), backend.m_streams.end(), this));
            return true;
        }
        int IsStopped() override { return running ? 0 : 1; }
        int IsActive() override { return running ? 1 : 0; }
        bool Set(bool run)
        {
            std::lock_guard<std::mutex> guard(backend.m_mutex);
            running = run;
            return true;
        }
        PeriodBackend& backend;
        velmoran::sound::AudioStreamParams params;
        bool running = false;
    };

    int32_t m_onlyRate;
    std::mutex m_mutex;
    std::vector<Stream*> m_streams;
    std::vector<int16_t> m_buffer;
};

// A member whose voice is ready: each period copies its next samples.
class VoicePlayer : public velmoran::sound::StreamPlayer
{
public:
    VoicePlayer(const std::vector<int16_t>& voice, size_t start) : m_voice(voice), m_position(start % voice.size()) {}

    bool OnPlayback(int16_t* buffer, int32_t frames) override
    {
        for (int32_t done = 0; done < frames;) {
            const size_t take = std::min(size_t(frames - done), m_voice.size() - m_position);
            std::memcpy(buffer + done, &m_voice[m_position], take * sizeof(int16_t));
            m_position = (m_position + take) % m_voice.size();
            done += int32_t(take);
        }
        return true;
    }
    void OnStreamFinished() override {}
    int32_t GetSoundGroupID() override { return 0; }

private:
    const std::vector<int16_t>& m_voice;
    size_t m_position;
};

const unsigned long MIX_PERIOD_MSEC = 16;
const int MIX_PERIODS = 1000;

// The mixer's shared stream with `members` talking: CPU a member a period.
double EngineMix(const std::vector<int16_t>& voice, int members, int32_t deviceRate, int64_t& checksum)
{
    PeriodBackend backend(deviceRate == RATE ? 0 : deviceRate);
    velmoran::sound::SoundDevices devices(backend);
    velmoran::sound::DeviceCaller caller;
    double cpu = 0;
    {
        velmoran::sound::PlaybackMixer mixer(backend, devices, caller);
        std::vector<std::unique_ptr<VoicePlayer>> players;
        if (!mixer.HoldSharedOutput(0, RATE, 1)) {
            std::fprintf(stderr, "the shared stream did not open\n");
            std::exit(1);
        }
        for (int i = 0; i < members; ++i) {
            players.emplace_back(new VoicePlayer(voice, size_t(i) * 7919));
            if (!mixer.OpenPooledOutputStream(players.back().get(), 0, RATE, 1) ||
                !mixer.StartStream(players.back().get())) {
                std::fprintf(stderr, "a member did not join the shared stream\n");
                std::exit(1);
            }
        }
        const unsigned long frames = (unsigned long)(deviceRate) * MIX_PERIOD_MSEC / 1000;
        const double start = ThreadCpu();
        for (int period = 0; period < MIX_PERIODS; ++period)
            backend.Tick(frames);
        cpu = ThreadCpu() - start;
        checksum += backend.Checksum();
        for (auto& player : players)
            mixer.CloseOutputStream(player.get());
        mixer.ReleaseSharedOutput(0, RATE, 1);
    }
    return cpu / (double(MIX_PERIODS) * members);
}

// The same members in the plain loop: copy, (resample,) add with saturation.
double BareMix(const std::vector<int16_t>& voice, int members, int32_t deviceRate, int64_t& checksum)
{
    std::vector<std::unique_ptr<VoicePlayer>> players;
    std::vector<SpeexResamplerState*> resamplers;
    for (int i = 0; i < members; ++i) {
        players.emplace_back(new VoicePlayer(voice, size_t(i) * 7919));
        if (deviceRate != RATE)
            resamplers.push_back(speex_resampler_init(1, RATE, spx_uint32_t(deviceRate), 3, nullptr));
    }
    const size_t frames = size_t(deviceRate) * MIX_PERIOD_MSEC / 1000;
    const size_t inFrames = size_t(RATE) * MIX_PERIOD_MSEC / 1000;
    std::vector<int16_t> in(inFrames), block(frames), out(frames);
    const double start = ThreadCpu();
    for (int period = 0; period < MIX_PERIODS; ++period) {
        std::fill(out.begin(), out.end(), 0);
        for (int i = 0; i < members; ++i) {
            if (resamplers.empty()) {
                players[size_t(i)]->OnPlayback(block.data(), int32_t(frames));
            } else {
                players[size_t(i)]->OnPlayback(in.data(), int32_t(inFrames));
                spx_uint32_t inLength = spx_uint32_t(inFrames), outLength = spx_uint32_t(frames);
                speex_resampler_process_int(resamplers[size_t(i)], 0, in.data(), &inLength, block.data(), &outLength);
            }
            for (size_t k = 0; k < frames; ++k) {
                const int32_t sum = int32_t(out[k]) + int32_t(block[k]);
                out[k] = int16_t(sum > INT16_MAX ? INT16_MAX : (sum < INT16_MIN ? INT16_MIN : sum));
            }
        }
    }
    const double cpu = ThreadCpu() - start;
    checksum += out[0];
    for (SpeexResamplerState* state : resamplers)
        speex_resampler_destroy(state);
    return cpu / (double(MIX_PERIODS) * members);
}

void SharedMixFigures(const std::vector<int16_t>& voice, int rounds)
{
    std::vector<int16_t> quiet(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        quiet[i] = int16_t(voice[i] / 64);
    std::printf("\nshared mix, %lu ms periods, CPU a member a period (engine: the mixer's callback; bare: copy + "
                "saturating add):\n",
                MIX_PERIOD_MSEC);
    struct Case { const char* name; const std::vector<int16_t>* voice; int32_t deviceRate; };
    const Case kCases[] = {
        {"quiet members, limiter idle, 16 kHz device", &quiet, RATE},
        {"full-level members (their sum passes the limiter's threshold at 8 and 64), 16 kHz device", &voice, RATE},
        {"full-level members on a 48 kHz-only device (resampled; bare: + Speex resampler)", &voice, 48000},
    };
    for (const Case& c : kCases) {
        std::printf("  %s\n", c.name);
        for (int members : {1, 8, 64}) {
            std::vector<double> engine, bare;
            int64_t engineSum = 0, bareSum = 0;
            EngineMix(*c.voice, members, c.deviceRate, engineSum);
            BareMix(*c.voice, members, c.deviceRate, bareSum);
            for (int r = 0; r < rounds; ++r) {
                if (r % 2) {
                    bare.push_back(BareMix(*c.voice, members, c.deviceRate, bareSum));
                    engine.push_back(EngineMix(*c.voice, members, c.deviceRate, engineSum));
                } else {
                    engine.push_back(EngineMix(*c.voice, members, c.deviceRate, engineSum));
                    bare.push_back(BareMix(*c.voice, members, c.deviceRate, bareSum));
                }
            }
            const double e = Median(engine), b = Median(bare);
            std::printf("    %2d members: engine %.2f us, bare %.2f us a member a period: ratio %.2f\n", members,
                        e * 1e6, b * 1e6, e / b);
        }
    }
}

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::min(15, std::atoi(argv[1]))) : 5;
    // Every thread on one core (the encoder thread inherits it), so the
    // engine and the baseline run on the same core's caches and clock.
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
    ACE::init();
    const double audioSeconds = 20.0;
    std::vector<int16_t> voice = MakeVoice(size_t(audioSeconds * RATE));
    std::vector<std::vector<char>> packets = EncodePackets(voice);
    const int talkers = 8;

    std::printf("Client audio benchmark: wideband, quality %d, %d frames a packet, %.0f s of audio, %d rounds\n\n",
                QUALITY, FRAMES_PER_PACKET, audioSeconds, rounds);

    for (bool denoise : {false, true}) {
        std::vector<double> engine, bare;
        size_t engineBytes = 0, bareBytes = 0;
        // One unmeasured round of each first: page faults, lazy binding, caches.
        EngineEncode(voice, denoise, engineBytes);
        BareEncode(voice, denoise, bareBytes);
        for (int r = 0; r < rounds; ++r) {
            // Alternate which runs first, so neither gets the warmer cache.
            if (r % 2) {
                bare.push_back(BareEncode(voice, denoise, bareBytes));
                engine.push_back(EngineEncode(voice, denoise, engineBytes));
            } else {
                engine.push_back(EngineEncode(voice, denoise, engineBytes));
                bare.push_back(BareEncode(voice, denoise, bareBytes));
            }
        }
        double e = Median(engine), b = Median(bare);
        std::printf("encoder path%s: engine %.1f ms CPU, bare libspeex %.1f ms CPU for %.0f s of audio: ratio %.3f "
                    "(%s 1.15)%s\n",
                    denoise ? " with denoise" : "", e * 1000, b * 1000, audioSeconds, e / b,
                    e / b <= 1.15 ? "within" : "ABOVE", engineBytes == bareBytes ? "" : "  [payload sizes differ]");
    }

    std::vector<double> engine, bare, jitter;
    int64_t engineSum = 0, bareSum = 0;
    EngineDecode(packets, talkers, engineSum);
    BareDecode(packets, talkers, bareSum);
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            bare.push_back(BareDecode(packets, talkers, bareSum));
            engine.push_back(EngineDecode(packets, talkers, engineSum));
        } else {
            engine.push_back(EngineDecode(packets, talkers, engineSum));
            bare.push_back(BareDecode(packets, talkers, bareSum));
        }
        jitter.push_back(JitterDecode(packets, talkers));
    }
    double e = Median(engine), b = Median(bare), j = Median(jitter);
    double talkerSeconds = audioSeconds * talkers;
    std::printf("decoder path (decode + gain + mix), %d talkers: engine %.1f ms CPU, bare libspeex %.1f ms CPU: "
                "ratio %.3f (%s 1.15)%s\n",
                talkers, e * 1000, b * 1000, e / b, e / b <= 1.15 ? "within" : "ABOVE",
                engineSum == bareSum ? "" : "  [mixes differ]");
    std::printf("jitter-buffered decoding (adaptive playback), %d talkers: %.1f ms CPU: ratio %.3f to bare decoding\n",
                talkers, j * 1000, j / b);
    std::printf("wideband talkers one core decodes and mixes in real time: %.0f (engine), %.0f (bare libspeex)\n",
                talkerSeconds / e, talkerSeconds / b);
    SharedMixFigures(voice, rounds);
    ACE::fini();
    return 0;
}
