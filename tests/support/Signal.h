#ifndef VELMORAN_TESTS_SUPPORT_SIGNAL_H
#define VELMORAN_TESTS_SUPPORT_SIGNAL_H

// Test signals and how a listener would judge them: tones made to order, a
// Goertzel filter for the strength of one frequency, the loudness of a
// stretch of samples.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsignal {

const double PI = 3.14159265358979323846;

// `count` samples of a sine at `frequency` Hz, peak `amplitude`.
inline std::vector<int16_t> Tone(double frequency, int sampleRate, size_t count, double amplitude = 10000.0,
                                 size_t phaseStart = 0)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2.0 * PI * frequency * double(i + phaseStart) / sampleRate)));
    return samples;
}

// Power of one frequency over the samples, normalised by their count.
inline double Goertzel(const int16_t* samples, size_t count, double frequency, int sampleRate)
{
    if (count == 0)
        return 0.0;
    double coeff = 2.0 * std::cos(2.0 * PI * frequency / sampleRate);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (double(count) * double(count));
}

inline double Goertzel(const std::vector<int16_t>& samples, double frequency, int sampleRate)
{
    return Goertzel(samples.data(), samples.size(), frequency, sampleRate);
}

// The frequency among `candidates` that is strongest in the samples.
inline double StrongestOf(const std::vector<int16_t>& samples, int sampleRate,
                          const std::vector<double>& candidates)
{
    double best = 0.0, bestPower = -1.0;
    for (double f : candidates) {
        double p = Goertzel(samples, f, sampleRate);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

// Candidate frequencies every `step` Hz from `low` to `high`.
inline std::vector<double> Scan(double low, double high, double step)
{
    std::vector<double> out;
    for (double f = low; f <= high + 1e-9; f += step)
        out.push_back(f);
    return out;
}

// Root mean square of the samples.
inline double Rms(const int16_t* samples, size_t count)
{
    if (count == 0)
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

inline double Rms(const std::vector<int16_t>& samples)
{
    return Rms(samples.data(), samples.size());
}

// The loudest `length` samples, looked for in steps of `step`: what was heard
// best, wherever a slow (sanitized) run put a gap before it.
inline std::vector<int16_t> LoudestStretch(const std::vector<int16_t>& samples, size_t length, size_t step)
{
    if (samples.size() <= length)
        return samples;
    size_t best = 0;
    double bestRms = -1.0;
    for (size_t at = 0; at + length <= samples.size(); at += step)
    {
        const double rms = Rms(samples.data() + at, length);
        if (rms > bestRms)
        {
            bestRms = rms;
            best = at;
        }
    }
    return std::vector<int16_t>(samples.begin() + long(best), samples.begin() + long(best + length));
}

} // namespace testsignal

#endif
