// A user's voice playback fed arbitrary packets in every playback mode: any
// announced codec values, packets of any length and number (repeated, late,
// wrapped), playback buffers of any size at any pace, the mode, gain and
// codec changed between them.
//
// The input: 6 bytes open the playback (band mode, frame size, encoded frame
// size, frames per packet, mode, gain); then steps, the low three bits of a
// step byte choosing:
//   0 PACKET   number = next two bytes, n = next byte; the next n bytes
//   1 WHOLE    number = next two bytes; exactly one packet's worth of the next bytes
//   2 FILL     frames chosen by the next byte, time on by (next byte * 4) ms
//   3 MODE     the next byte % 5
//   4 GAIN     the next two bytes, per mille
//   5 REOPEN   closed, then opened with 4 more codec bytes
//   6 STEREO   a fill spread to both speakers (speaker bits = next byte % 4)
//   7 BURST    n = next byte % 64 packets numbered on from the next two bytes
//
// Checked: the decoders never write past the buffer they are given, a fill
// says what it did, the counters never run backwards, and the variable mode
// steers the rate only within sane bounds.

#include "fuzz/FuzzTargets.h"
#include "fuzz/client/ClientFuzzHarness.h"

#include "client/UserPlayback.h"

#include <algorithm>
#include <vector>

namespace velmoran {
namespace fuzz {

namespace {

using client::UserPlayback;

const size_t MAX_INPUT_SIZE = 0x8000;
const int MAX_STEPS = 2000;
const int FRAME_SIZES[] = {160, 320, 640, 0, 1, 161, 0x7fff, -320};
const int16_t CANARY = 0x5a5a;
// Samples after a buffer that must stay untouched.
const size_t CANARY_SAMPLES = 64;
// Largest fill asked for: the ultra-wide band's 20 frames and some.
const int MAX_FRAMES = 20 * 640 + 7;

class Rate : public client::PlaybackRate
{
public:
    int GetSampleRate() override { return rate; }
    void SetSampleRate(int samplerate) override
    {
        FUZZ_CHECK(samplerate > 0 && samplerate <= 2 * 32000);
        rate = samplerate;
    }

    int rate = 0;
};

struct Codec
{
    int bandmode;
    int framesize;
    int encoded;
    int fpp;
};

Codec ReadCodec(Script& script)
{
    Codec codec;
    codec.bandmode = script.Byte() % 5 - 1;
    codec.framesize = FRAME_SIZES[script.Byte() % 8];
    codec.encoded = script.Byte() - 8;
    codec.fpp = script.Byte() % 24 - 1;
    return codec;
}

class Player
{
public:
    explicit Player(Script& script) : m_script(script), m_buffer(2 * MAX_FRAMES + 1) {}

    void Open()
    {
        m_codec = ReadCodec(m_script);
        const bool playable =
            UserPlayback::IsPlayableCodec(m_codec.bandmode, m_codec.framesize, m_codec.encoded, m_codec.fpp);
        FUZZ_CHECK(m_playback.Open(m_codec.bandmode, m_codec.framesize, m_codec.encoded, m_codec.fpp) == playable);
        FUZZ_CHECK(m_playback.IsOpen() == playable);
        if (playable)
        {
            FUZZ_CHECK(m_codec.encoded >= 1 && m_codec.fpp >= 1);
            FUZZ_CHECK(m_codec.encoded * m_codec.fpp <= MAX_PACKET_PAYLOAD);
        }
        m_rate.rate = m_playback.GetSampleRate();
    }

    void Packet(int number, const std::string& bytes)
    {
        const int before = m_playback.GetPacketsCount();
        const bool whole = m_playback.IsOpen() &&
                           static_cast<int>(bytes.size()) == m_codec.encoded * m_codec.fpp;
        const bool kept = m_playback.AddPacket(bytes.data(), static_cast<int>(bytes.size()), number);
        // Only a whole packet of an open playback is kept.
        FUZZ_CHECK(!kept || whole);
        FUZZ_CHECK(m_playback.GetPacketsCount() >= before);
    }

    void Fill(int frames, int advanceMsec, int speakers)
    {
        const size_t end = std::min(m_buffer.size(), static_cast<size_t>(2 * std::max(frames, 0) + CANARY_SAMPLES));
        std::fill(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(end), CANARY);
        m_nowMsec += advanceMsec;
        const int lost = m_playback.GetPacketsLost();
        const UserPlayback::FillResult result = m_playback.Fill(m_buffer.data(), frames, m_nowMsec, &m_rate);
        FUZZ_CHECK(result == UserPlayback::FILL_PLAYED || result == UserPlayback::FILL_SILENCE ||
                   result == UserPlayback::FILL_STOPPED);
        FUZZ_CHECK(m_playback.GetPacketsLost() >= lost);
        // Nothing is written after the buffer.
        for (size_t i = static_cast<size_t>(std::max(frames, 0)); i < end; ++i)
            FUZZ_CHECK(m_buffer[i] == CANARY);
        if (speakers >= 0)
            UserPlayback::SpreadStereo(m_buffer.data(), frames, speakers);
    }

    void Run()
    {
        Open();
        m_playback.SetMode(m_script.Byte() % 5);
        m_playback.SetGain(m_script.Byte() * 8);
        for (int steps = 0; steps < MAX_STEPS && !m_script.AtEnd(); ++steps)
        {
            const int step = m_script.Byte();
            switch (step & 7)
            {
            case 0:
            {
                const int number = m_script.Word();
                Packet(number, m_script.Take(static_cast<size_t>(m_script.Byte())));
                break;
            }
            case 1:
            {
                const int number = m_script.Word();
                const int size = std::max(m_codec.encoded * m_codec.fpp, 0);
                Packet(number, m_script.Take(static_cast<size_t>(std::min(size, MAX_PACKET_PAYLOAD))));
                break;
            }
            case 2:
            case 6:
            {
                const int frames = Frames(m_script.Byte());
                const int advance = m_script.Byte() * 4;
                Fill(frames, advance, (step & 7) == 6 ? m_script.Byte() % 4 : -1);
                break;
            }
            case 3:
                m_playback.SetMode(m_script.Byte() % 5);
                break;
            case 4:
                m_playback.SetGain(m_script.Word());
                break;
            case 5:
                m_playback.Close();
                Open();
                break;
            default:
            {
                const int count = m_script.Byte() % 64;
                int number = m_script.Word();
                const std::string bytes(static_cast<size_t>(std::max(m_codec.encoded * m_codec.fpp, 1)), '\x5a');
                for (int i = 0; i < count; ++i)
                    Packet((number++) & 0xffff, bytes);
                break;
            }
            }
        }
    }

private:
    // The buffer sizes a device may ask for: the packet's, halves and
    // doubles of it, odd ones and the extremes.
    int Frames(int choice) const
    {
        const int spp = std::max(m_playback.GetSamplesPerPacket(), 1);
        switch (choice % 8)
        {
        case 0:
            return std::min(spp, MAX_FRAMES);
        case 1:
            return std::min(spp / 2, MAX_FRAMES);
        case 2:
            return std::min(spp * 2, MAX_FRAMES);
        case 3:
            return 0;
        case 4:
            return 1;
        case 5:
            return MAX_FRAMES;
        default:
            return (choice * 37) % MAX_FRAMES;
        }
    }

    // Bytes of voice in one datagram.
    static constexpr int MAX_PACKET_PAYLOAD = 512;

    Script& m_script;
    UserPlayback m_playback;
    Codec m_codec{};
    Rate m_rate;
    std::vector<int16_t> m_buffer;
    int64_t m_nowMsec = 1000;
};

} // namespace

int FuzzVoicePlayback(const uint8_t* data, size_t size)
{
    QuietLog quiet;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    Script script(data, size);
    Player player(script);
    player.Run();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
