// Receive cost of voice: N talkers heard by one listener. Each talker's
// packets go through the listener's playback path as the engine runs it
// (stored in the talker's ring or jitter buffer, decoded, gain applied, the
// buffer filled once per packet duration) and are mixed into one output the
// way the device would (summed, saturated). The baseline is bare Speex
// decoding of the same packets, one decoder per talker. Printed: CPU time per
// talker-packet of each, their ratio, and the number of simultaneous talkers
// one core keeps up with (packet duration over the cost of one talker-packet).
//
// No device and no network: the time measured is the engine's own.

#include "client/codec/Codec.h"
#include "client/codec/SpeexEncoder.h"
#include "client/UserPlayback.h"

#include <speex/speex.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace velmoran::client;

namespace {

const int BANDMODE = BANDMODE_WIDE;
const int QUALITY = 5;
const int RATE = 16000;
const int SECONDS = 4;
const int ROUNDS = 5;
const int TALKERS[] = {1, 10, 50};

double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Codec
{
    int framesize = GetBandModeFrameSize(BANDMODE);
    int encsize = GetBandModeEncodedFrameSize(BANDMODE, QUALITY);
    int fpp = 0;
    int spp = 0;
    Codec() { CalcFramesPerPacket(BANDMODE, QUALITY, &spp, &fpp, nullptr); }
};

// Speech-like packets: a voice of changing pitch with some noise.
std::vector<std::string> MakePackets(const Codec& c, int count)
{
    SpeexEncoder encoder;
    encoder.Init(BANDMODE, QUALITY);
    std::vector<int16_t> pcm(size_t(c.spp) * count);
    unsigned seed = 1;
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); i++)
    {
        const double f = 180 + 60 * std::sin(2 * M_PI * double(i) / RATE);
        phase += 2 * M_PI * f / RATE;
        seed = seed * 1103515245 + 12345;
        const double noise = double((seed >> 16) & 0x7fff) / 0x7fff - 0.5;
        pcm[i] = int16_t(6000 * std::sin(phase) + 3000 * std::sin(3 * phase) + 800 * noise);
    }
    std::vector<std::string> packets;
    for (int p = 0; p < count; p++)
    {
        std::string bytes(size_t(c.encsize) * c.fpp, '\0');
        for (int f = 0; f < c.fpp; f++)
            encoder.Encode(&pcm[size_t(p) * c.spp + size_t(f) * c.framesize], &bytes[size_t(f) * c.encsize],
                           c.encsize);
        packets.push_back(bytes);
    }
    return packets;
}

// Bare decoding: one Speex decoder per talker, every frame of every packet.
double BareCost(const Codec& c, const std::vector<std::string>& packets, int talkers, long& checksum)
{
    std::vector<void*> states;
    std::vector<SpeexBits> bits(talkers);
    for (int t = 0; t < talkers; t++)
    {
        states.push_back(speex_decoder_init(&speex_wb_mode));
        speex_bits_init(&bits[t]);
    }
    std::vector<int16_t> out(c.framesize);
    const double start = CpuSeconds();
    for (const std::string& packet : packets)
    {
        for (int t = 0; t < talkers; t++)
        {
            for (int f = 0; f < c.fpp; f++)
            {
                speex_bits_read_from(&bits[t], const_cast<char*>(packet.data()) + f * c.encsize, c.encsize);
                speex_decode_int(states[t], &bits[t], out.data());
                checksum += out[f];
            }
        }
    }
    const double spent = CpuSeconds() - start;
    for (int t = 0; t < talkers; t++)
    {
        speex_bits_destroy(&bits[t]);
        speex_decoder_destroy(states[t]);
    }
    return spent / (double(packets.size()) * talkers);
}

// The engine's path: each packet stored, then one playback buffer per
// talker filled and mixed into the output.
double PathCost(const Codec& c, const std::vector<std::string>& packets, int talkers, int mode, long& checksum)
{
    std::vector<std::unique_ptr<UserPlayback>> users;
    for (int t = 0; t < talkers; t++)
    {
        users.emplace_back(new UserPlayback);
        users.back()->Open(BANDMODE, c.framesize, c.encsize, c.fpp);
        users.back()->SetMode(mode);
        users.back()->SetGain(1200);
    }
    std::vector<int16_t> buffer(c.spp);
    std::vector<int32_t> mix(c.spp);
    std::vector<int16_t> out(c.spp);
    int64_t now = 1000;
    const double start = CpuSeconds();
    for (size_t p = 0; p < packets.size(); p++)
    {
        std::fill(mix.begin(), mix.end(), 0);
        for (int t = 0; t < talkers; t++)
        {
            users[t]->AddPacket(packets[p].data(), int(packets[p].size()), int(p & 0xffff));
            if (users[t]->Fill(buffer.data(), c.spp, now, nullptr) == UserPlayback::FILL_PLAYED)
                for (int i = 0; i < c.spp; i++)
                    mix[i] += buffer[i];
        }
        for (int i = 0; i < c.spp; i++)
            out[i] = int16_t(std::clamp(mix[i], -32768, 32767));
        checksum += out[p % c.spp];
        now += c.spp * 1000 / RATE;
    }
    const double spent = CpuSeconds() - start;
    return spent / (double(packets.size()) * talkers);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::min(20, std::atoi(argv[1]))) : ROUNDS;
    const Codec c;
    const double packetSeconds = double(c.spp) / RATE;
    const std::vector<std::string> packets = MakePackets(c, int(SECONDS / packetSeconds));
    long checksum = 0;

    std::printf("band mode %d, quality %d: %d frames of %d bytes a packet, %.0f ms a packet; %zu packets a talker\n",
                BANDMODE, QUALITY, c.fpp, c.encsize, packetSeconds * 1000, packets.size());
    std::printf("median of %d rounds, CPU time of this thread\n\n", rounds);
    std::printf("%-8s %-8s %16s %16s %7s %16s %16s\n", "talkers", "mode", "path us/packet", "bare us/packet",
                "ratio", "talkers/core", "bare talkers/core");
    const struct
    {
        int mode;
        const char* name;
    } modes[] = {{PLAYBACKMODE_STABLE, "ring"}, {PLAYBACKMODE_JITTER, "jitter"}};
    for (int talkers : TALKERS)
    {
        for (const auto& m : modes)
        {
            std::vector<double> path, bare;
            for (int r = 0; r < rounds; r++)
            {
                bare.push_back(BareCost(c, packets, talkers, checksum));
                path.push_back(PathCost(c, packets, talkers, m.mode, checksum));
            }
            const double p = Median(path), b = Median(bare);
            std::printf("%-8d %-8s %16.2f %16.2f %7.2f %16.0f %16.0f\n", talkers, m.name, p * 1e6, b * 1e6, p / b,
                        packetSeconds / p, packetSeconds / b);
        }
    }
    std::printf("\n(checksum %ld)\n", checksum);
    return 0;
}
