/*
 * Tests the encoder thread against real Speex codecs: it starts and stops once per run, and it
 * packs each packet as frames times the table's frame size at every band mode and quality. Samples
 * pass through untouched unless the preprocessor changes them, queued blocks are dropped on stop,
 * and payloads decode back to the queued tone. PayloadRecorder is the listener: it copies each
 * payload under its mutex, wakes waiters, and can hold the encoder thread inside the callback.
 * Each test queues blocks with QueueAudio, waits with WaitFor, and calls Stop before reading
 * Payloads.
 */
#include "client/codec/Codec.h"
#include "client/EncoderThread.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexPreprocessor.h"
#include "support/LogCapture.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmoran::client;
using namespace std::chrono;

namespace {

// Keeps every payload; can hold the encoder thread inside the first call.
class PayloadRecorder : public EncoderListener
{
public:
    // Runs on the encoder thread. It keeps a copy of the payload and wakes WaitFor, then blocks
    // while m_hold is set. The wait gives up after ten seconds, so a test that never releases
    // still ends.
    void OnEncodedAudio(const char* data, int32_t len) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_payloads.emplace_back(data, data + len);
        m_changed.notify_all();
        m_changed.wait_for(lock, seconds(10), [this] { return !m_hold; });
    }

    // Clearing the hold and notifying lets a thread blocked in OnEncodedAudio return.
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }

    // The count is the running total, not new arrivals. It returns false if fewer than count
    // payloads have arrived when the limit passes.
    bool WaitFor(size_t count, milliseconds limit = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_payloads.size() >= count; });
    }

    // Returns a copy taken under the lock, so the caller can iterate while the encoder thread may
    // still append.
    std::vector<std::vector<char>> Payloads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_payloads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<char>> m_payloads;
    bool m_hold = false;
};

// EncoderThread gets these members by reference, so the tests can check their state after Start
// and Stop.
class EncoderThreadTest : public testing::Test
{
protected:
    SpeexEncoder m_encoder;
    SpeexPreprocessor m_preprocessor;
    PayloadRecorder m_recorder;
};

} // namespace

TEST_F(EncoderThreadTest, StartsOnceAndStopsOnce)
{
    EncoderThread thread(m_encoder, m_preprocessor);
    // Stop with no run in progress reports false.
    EXPECT_FALSE(thread.Stop());
    {
        LogCapture log;
        // These arguments are refused. The failure is logged with text naming bSuccess, and it
        // leaves neither the thread nor the encoder set up.
        EXPECT_FALSE(thread.Start(3, 5, 2));
        EXPECT_NE(std::string::npos, log.Text().find("bSuccess"));
    }
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(m_encoder.IsInitialized());
    ASSERT_TRUE(thread.Start(BANDMODE_WIDE, 5, 3));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(3, m_encoder.GetComplexity());
    EXPECT_EQ(320, m_preprocessor.GetFrameSize());
    // A second Start while running is refused and leaves the run intact.
    EXPECT_FALSE(thread.Start(BANDMODE_WIDE, 5, 3));
    EXPECT_TRUE(thread.Stop());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(m_encoder.IsInitialized());
    EXPECT_FALSE(m_preprocessor.IsInitialized());
    EXPECT_FALSE(thread.Stop());
    // And again, as a restarted sound system does.
    ASSERT_TRUE(thread.Start(BANDMODE_NARROW, 4, 1));
    EXPECT_TRUE(thread.Stop());
}

TEST_F(EncoderThreadTest, NarrowbandPacketOfFourFramesIsEightyBytes)
{
    EncoderThread thread(m_encoder, m_preprocessor);
    thread.SetListener(&m_recorder);
    ASSERT_TRUE(thread.Start(BANDMODE_NARROW, 4, 2));
    std::vector<int16_t> tone = testsignal::Tone(440.0, 8000, 640);
    // At 8000 Hz, 640 samples are the four frames of 160 named in the test. The 80-byte packet the
    // test expects is 20 bytes per frame.
    thread.QueueAudio(tone.data(), 640);
    ASSERT_TRUE(m_recorder.WaitFor(1));
    EXPECT_TRUE(thread.Stop());
    ASSERT_EQ(1u, m_recorder.Payloads().size());
    EXPECT_EQ(80u, m_recorder.Payloads()[0].size());
}

TEST_F(EncoderThreadTest, SamplesReachTheEncoderUntouchedUnlessPreprocessed)
{
    struct Case { const char* name; int32_t gain; bool denoise; bool same; };
    const Case kCases[] = {
        {"unity gain, nothing on", 1000, false, true},
        {"gain", 2000, false, false},
        {"denoise", 1000, true, false},
    };
    std::vector<int16_t> tone = testsignal::Tone(440.0, 16000, 640, 5000.0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SpeexEncoder direct;
        ASSERT_TRUE(direct.Init(BANDMODE_WIDE, 5));
        direct.SetComplexity(2);
        // The reference is two wideband frames of 42 bytes, each made from 320 samples. They are
        // encoded directly at the same quality 5 and complexity 2 that the thread is given.
        std::vector<char> expected(84);
        int32_t bytes = direct.Encode(tone.data(), expected.data(), 42);
        bytes += direct.Encode(tone.data() + 320, expected.data() + bytes, 42);
        ASSERT_EQ(84, bytes);

        SpeexEncoder encoder;
        SpeexPreprocessor preprocessor;
        PayloadRecorder recorder;
        EncoderThread thread(encoder, preprocessor);
        thread.SetListener(&recorder);
        ASSERT_TRUE(thread.Start(BANDMODE_WIDE, 5, 2));
        // The settings go in after Start and before the block is queued, so the first packet is
        // encoded with them.
        preprocessor.SetGainLevel(c.gain);
        preprocessor.EnableDenoise(c.denoise);
        thread.QueueAudio(tone.data(), 640);
        ASSERT_TRUE(recorder.WaitFor(1));
        thread.Stop();
        EXPECT_EQ(c.same, recorder.Payloads()[0] == expected);
    }
}

TEST_F(EncoderThreadTest, EncodedToneDecodesToTheSameTone)
{
    EncoderThread thread(m_encoder, m_preprocessor);
    thread.SetListener(&m_recorder);
    ASSERT_TRUE(thread.Start(BANDMODE_WIDE, 5, 2));
    std::vector<int16_t> tone = testsignal::Tone(440.0, 16000, 16000);
    // 16000 samples in blocks of 640 make 25 blocks. That is why 25 payloads are awaited, each
    // decoding back to 640 samples.
    for (size_t i = 0; i + 640 <= tone.size(); i += 640)
        thread.QueueAudio(&tone[i], 640);
    ASSERT_TRUE(m_recorder.WaitFor(25));
    thread.Stop();
    SpeexDecoder decoder;
    ASSERT_TRUE(decoder.Init(BANDMODE_WIDE));
    std::vector<int16_t> decoded;
    for (const std::vector<char>& p : m_recorder.Payloads()) {
        ASSERT_EQ(84u, p.size());
        std::vector<int16_t> out(640);
        decoder.Decode(42, 2, p.data(), int32_t(p.size()), out.data(), 640);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Only the second half, samples 8000 to 16000, is checked, which leaves out the decoder's
    // start.
    std::vector<int16_t> tail(decoded.begin() + 8000, decoded.end());
    EXPECT_EQ(440.0, testsignal::StrongestOf(tail, 16000, testsignal::Scan(200.0, 1000.0, 20.0)));
}

TEST_F(EncoderThreadTest, StopDropsQueuedBlocksUnencoded)
{
    EncoderThread thread(m_encoder, m_preprocessor);
    thread.SetListener(&m_recorder);
    ASSERT_TRUE(thread.Start(BANDMODE_NARROW, 4, 2));
    std::vector<int16_t> silence(640, 0);
    m_recorder.Hold(true);
    thread.QueueAudio(silence.data(), 640);
    // The first payload has arrived, and the encoder thread is now blocked inside the listener.
    // The ten blocks below queue up behind it.
    ASSERT_TRUE(m_recorder.WaitFor(1)); // the thread is held inside the listener
    for (int i = 0; i < 10; ++i)
        thread.QueueAudio(silence.data(), 640);
    // Stop runs on its own thread because it cannot finish while the encoder thread is held. The
    // join below returns only after Hold(false).
    std::thread stopper([&] { thread.Stop(); });
    // Stop has shut the queue by the time the thread is let go, or soon after.
    std::this_thread::sleep_for(milliseconds(100));
    m_recorder.Hold(false);
    stopper.join();
    EXPECT_FALSE(thread.IsRunning());
    // Only the held block was encoded, so all ten queued blocks were dropped.
    EXPECT_EQ(1u, m_recorder.Payloads().size());
    // Stopped, nothing is taken.
    thread.QueueAudio(silence.data(), 640);
    // The block queued while stopped must not surface after the restart, so WaitFor(2) must time
    // out.
    ASSERT_TRUE(thread.Start(BANDMODE_NARROW, 4, 2));
    EXPECT_FALSE(m_recorder.WaitFor(2, milliseconds(200)));
    thread.Stop();
}

TEST_F(EncoderThreadTest, EveryFrameTakesTheTableSizeAtEveryBandModeAndQuality)
{
    // Receivers drop a packet that is not frames times the table's size.
    for (int32_t bandmode = BANDMODE_NARROW; bandmode < BANDMODE_COUNT; ++bandmode) {
        const int32_t rate = GetBandModeFrequency(bandmode);
        for (int32_t quality = 0; quality <= SPEEX_QUALITY_MAX; ++quality) {
            SCOPED_TRACE("band mode " + std::to_string(bandmode) + ", quality " + std::to_string(quality));
            int32_t samples = 0, frames = 0, bytes = 0;
            ASSERT_TRUE(CalcFramesPerPacket(bandmode, quality, &samples, &frames, &bytes));
            const int32_t frameBytes = GetBandModeEncodedFrameSize(bandmode, quality);
            // Receivers accept a packet only at this exact size.
            ASSERT_EQ(frames * frameBytes, bytes);

            PayloadRecorder recorder;
            EncoderThread thread(m_encoder, m_preprocessor);
            thread.SetListener(&recorder);
            ASSERT_TRUE(thread.Start(bandmode, quality, 2));
            // This gives just over half a second of tone. For example, with a rate of 16000 and
            // 640 samples per packet, 16000 / 2 / 640 = 12, plus 1 makes 13 packets.
            const size_t packets = size_t(rate / 2 / samples) + 1;
            std::vector<int16_t> tone = testsignal::Tone(440.0, rate, packets * size_t(samples));
            for (size_t i = 0; i < packets; ++i)
                thread.QueueAudio(&tone[i * size_t(samples)], samples);
            ASSERT_TRUE(recorder.WaitFor(packets));
            thread.Stop();

            SpeexDecoder decoder;
            ASSERT_TRUE(decoder.Init(bandmode));
            std::vector<int16_t> decoded;
            for (const std::vector<char>& p : recorder.Payloads()) {
                ASSERT_EQ(size_t(bytes), p.size());
                std::vector<int16_t> out(static_cast<size_t>(samples));
                decoder.Decode(frameBytes, frames, p.data(), int32_t(p.size()), out.data(), samples);
                decoded.insert(decoded.end(), out.begin(), out.end());
            }
            // The second half of the decoded audio is compared, so the codec's start-up frames do
            // not count.
            std::vector<int16_t> tail(decoded.begin() + std::ptrdiff_t(decoded.size() / 2), decoded.end());
            EXPECT_EQ(440.0, testsignal::StrongestOf(tail, rate, testsignal::Scan(200.0, 1000.0, 20.0)));
        }
    }
}
