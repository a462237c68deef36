// The limiter on its own, period by period, at the device periods and rates
// the shared stream meets (64 frames at 48 kHz to 2,048 at 8 kHz).

#include "client/sound/SoftLimiter.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace velmoran::sound;

namespace {

struct Device
{
    size_t period;
    int32_t rate;
    int32_t channels;
};

const Device kDevices[] = {
    {64, 48000, 1},
    {2048, 8000, 1},
    {512, 16000, 2},
};

std::string Name(const Device& device)
{
    return std::to_string(device.period) + " frames at " + std::to_string(device.rate) + " Hz, " +
           std::to_string(device.channels) + " channel(s)";
}

// Runs `mix` (interleaved) through a limiter period by period.
std::vector<int16_t> Limit(SoftLimiter& limiter, const Device& device, const std::vector<int32_t>& mix)
{
    std::vector<int16_t> out(mix.size());
    const size_t width = size_t(device.channels);
    for (size_t frame = 0; frame * width < mix.size(); frame += device.period) {
        const size_t frames = std::min(device.period, mix.size() / width - frame);
        limiter.Process(mix.data() + frame * width, out.data() + frame * width, frames, device.channels, device.rate);
    }
    return out;
}

// `frames` frames of one value on every channel.
void Append(std::vector<int32_t>& mix, const Device& device, size_t frames, int32_t value)
{
    mix.insert(mix.end(), frames * size_t(device.channels), value);
}

size_t Frames(const Device& device, double msec)
{
    return size_t(std::lround(msec * device.rate / 1000.0));
}

} // namespace

// One member alone cannot overflow 16 bits: it passes sample for sample,
// however loud, also right after the limiter had to act.
TEST(SoftLimiterTest, AMixThatFitsPassesBitExact)
{
    for (const Device& device : kDevices) {
        SCOPED_TRACE(Name(device));
        const size_t second = size_t(device.rate);
        std::vector<int32_t> member;
        for (int16_t sample : testsignal::Tone(440.0, device.rate, second, 30000.0))
            Append(member, device, 1, sample);
        // The extremes of 16 bits either way fit too.
        Append(member, device, device.period, 32767);
        Append(member, device, device.period, -32768);

        SoftLimiter fresh;
        std::vector<int16_t> out = Limit(fresh, device, member);
        ASSERT_TRUE(std::equal(member.begin(), member.end(), out.begin()));
        EXPECT_EQ(1.0f, fresh.GetGain());

        // After two loud talkers at once, and the release that follows, a
        // lone member is left alone again.
        SoftLimiter released;
        std::vector<int32_t> pair;
        Append(pair, device, Frames(device, 100), 60000);
        Append(pair, device, second * 2, 0);
        Limit(released, device, pair);
        EXPECT_EQ(1.0f, released.GetGain());
        out = Limit(released, device, member);
        EXPECT_TRUE(std::equal(member.begin(), member.end(), out.begin()));
    }
}

// Two loud talkers for 200 ms, then one: the sum is brought into 16 bits,
// and the gain is back within 1 dB of one after the same time at every
// period and rate (the release is set in time, not counted in periods).
TEST(SoftLimiterTest, ReleaseTakesTheSameTimeAtEveryPeriodAndRate)
{
    const int32_t LOUD = 60000;
    const int32_t ALONE = 20000;
    const double WITHIN_1_DB = std::pow(10.0, -1.0 / 20.0);
    std::vector<double> releases;
    for (const Device& device : kDevices) {
        SCOPED_TRACE(Name(device));
        const size_t overload = Frames(device, 200);
        std::vector<int32_t> mix;
        Append(mix, device, overload, LOUD);
        Append(mix, device, Frames(device, 2000), ALONE);
        SoftLimiter limiter;
        const std::vector<int16_t> out = Limit(limiter, device, mix);

        const size_t width = size_t(device.channels);
        for (size_t i = 0; i < overload * width; ++i)
            ASSERT_LE(out[i], SoftLimiter::LIMIT) << "sample " << i;
        // Turned down to what fits, not further.
        EXPECT_GE(out[overload * width - 1], SoftLimiter::LIMIT - 2);

        size_t lastLow = overload;
        for (size_t frame = overload; frame < mix.size() / width; ++frame) {
            if (out[frame * width] < ALONE * WITHIN_1_DB)
                lastLow = frame;
        }
        const double msec = double(lastLow + 1 - overload) * 1000.0 / device.rate;
        releases.push_back(msec);
        // Heard as one voice carrying on, neither a jump nor a fade of seconds.
        EXPECT_GT(msec, 20.0);
        EXPECT_LT(msec, 500.0);
        EXPECT_EQ(ALONE, out.back());
    }
    for (size_t i = 1; i < releases.size(); ++i) {
        SCOPED_TRACE(Name(kDevices[i]));
        EXPECT_NEAR(releases[0], releases[i], releases[0] * 0.1);
    }
}

// A loud stretch that starts inside a period is met where it starts: the
// gain is at its level the attack time ahead of it, falls over the attack
// time before that, and nothing earlier is turned down.
TEST(SoftLimiterTest, TheGainFallsJustAheadOfAnOverloadWithinItsPeriod)
{
    const Device device{2048, 8000, 1};
    std::vector<int32_t> mix;
    const size_t quiet = 1000;
    Append(mix, device, quiet, 10000);
    Append(mix, device, device.period - quiet, 40000);
    SoftLimiter limiter;
    const std::vector<int16_t> out = Limit(limiter, device, mix);
    const size_t attack = Frames(device, SoftLimiter::ATTACK_MSEC);
    const double gain = double(SoftLimiter::LIMIT) / 40000.0;
    for (size_t i = 0; i + 2 * attack + 1 < quiet; ++i)
        ASSERT_EQ(10000, out[i]) << "frame " << i;
    for (size_t i = quiet - attack; i < quiet; ++i)
        ASSERT_NEAR(10000 * gain, out[i], 2) << "frame " << i;
    for (size_t i = quiet; i < mix.size(); ++i)
        ASSERT_NEAR(SoftLimiter::LIMIT, out[i], 2) << "frame " << i;
}
