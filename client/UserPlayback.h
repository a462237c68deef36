#ifndef VELMORAN_CLIENT_USERPLAYBACK_H
#define VELMORAN_CLIENT_USERPLAYBACK_H

#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexJitterDecoder.h"

#include <cstdint>
#include <vector>

namespace velmoran {
namespace client {

// How a user's voice is played.
enum _PlaybackMode
{
    PLAYBACKMODE_STABLE = 0,
    PLAYBACKMODE_LOWLATENCY = 1,
    PLAYBACKMODE_VARIABLE = 2,
    PLAYBACKMODE_JITTER = 3,
};

// The rate of the stream a user plays through; the variable mode steers it.
class PlaybackRate
{
public:
    virtual int GetSampleRate() = 0;
    virtual void SetSampleRate(int samplerate) = 0;

protected:
    ~PlaybackRate() = default;
};

// One remote user's voice between the network and the speaker: the packets
// received, held in a ring of numbered slots (or in the Speex jitter buffer),
// and the decoding of one packet per playback buffer. No lock and no clock of
// its own: the owner serialises the calls and passes the time. Neither adding
// nor playing allocates.
class UserPlayback
{
public:
    static constexpr int RING_SLOTS = 25;
    // A number this far below the highest one means the sender started over.
    static constexpr int START_OVER_RANGE = 0x7fff;
    static constexpr int PACKET_NUMBERS = 65536;
    static constexpr int STOP_AFTER_SILENCE_MSEC = 500;
    // The skips of the stable and the low-latency mode.
    static constexpr int STABLE_MAX_QUEUE = 10;
    static constexpr int LOWLATENCY_MAX_QUEUE = 2;
    // Low latency: packets that stayed queued through a window this long,
    // without the queue ever running shorter, only add delay; they are
    // dropped. Jitter makes the queue run short now and then, so it keeps
    // what it needs.
    static constexpr int LOWLATENCY_DRAIN_MSEC = 1000;
    static constexpr int UNITY_GAIN = 1000;

    enum FillResult
    {
        FILL_PLAYED,  // a packet (or its concealment) is in the buffer
        FILL_SILENCE, // nothing due: silence, keep the stream going
        FILL_STOPPED, // silence for long enough: end the stream
    };

    UserPlayback();
    UserPlayback(const UserPlayback&) = delete;
    UserPlayback& operator=(const UserPlayback&) = delete;

    // Whether codec values a peer announced can be played: a known band mode,
    // that band's frame size, and whole packets that fit a datagram.
    static bool IsPlayableCodec(int bandmode, int framesize, int encframesize,
                                int framesPerPacket);

    // Takes the codec values; false (nothing changed) for unplayable values
    // or when already open. The decoders and the ring are made when the first
    // packet comes: a member who never talks costs none of them.
    bool Open(int bandmode, int framesize, int encframesize, int framesPerPacket);
    // Empties the ring and closes the decoders; the counters stay.
    void Close();
    bool IsOpen() const { return m_bOpen; }
    // After a talk (the silence ended it and nothing came since): lets go of
    // the decoders and the ring until the next packet. Not while a device
    // may be filling from it.
    void Idle();
    // The decoders and the ring are held.
    bool IsActive() const { return m_bActive; }

    void SetMode(int mode)
    {
        m_nMode = mode;
        m_nDecodedLeft = 0;
        m_nSurplusSinceMsec = -1;
        m_nDrainSinceMsec = -1;
    }
    int GetMode() const { return m_nMode; }
    void SetGain(int gainPerMille) { m_nGain = gainPerMille; }
    int GetGain() const { return m_nGain; }

    int GetSamplesPerPacket() const { return m_nFrameSize * m_nFramesPerPacket; }
    int GetSampleRate() const;

    // Stores one received packet. False when it is dropped: not open, or not
    // exactly one packet's worth of encoded frames.
    bool AddPacket(const char* data, int len, int packetno);

    // Fills one playback buffer of `frames` mono samples. `nowMsec` is a
    // monotonic clock; `rate` is steered in the variable mode (may be null).
    FillResult Fill(int16_t* buffer, int frames, int64_t nowMsec, PlaybackRate* rate);
    // The same for a buffer of any size (the device's period): packets are
    // decoded when the buffer reaches them and the rest of one waits here for
    // the next buffer. In low latency a dry queue silences this buffer only,
    // so a late packet costs a period rather than a whole packet of delay.
    FillResult FillFrames(int16_t* buffer, int frames, int64_t nowMsec, PlaybackRate* rate);

    // Spreads `frames` mono samples at the start of `buffer` into
    // interleaved stereo in place by the speaker bits (1 left, 2 right).
    static void SpreadStereo(int16_t* buffer, int frames, int speakers);

    int GetCurrentPacket() const { return m_nCurrentPacket; }
    int GetMaxPacket() const { return m_nMaxPacket; }
    int GetLastPacket() const { return m_nLastPacket; }
    int GetPacketsCount() const { return m_nPacketsCount; }
    int GetPacketsLost() const { return m_nPacketsLost; }

private:
    struct Slot
    {
        int number = -1; // the packet number held; -1 when empty
        int length = 0;
        std::vector<char> bytes;
    };

    void Activate();
    void Deactivate();
    void StartTalk(int packetno);
    bool IsStartedOver() const;
    void SkipOverwritten();
    void SkipQueue(int packets);
    void DrainStandingQueue(int64_t nowMsec);
    void DrainStandingSurplus(int frames, int64_t nowMsec);
    void AdaptRate(int64_t nowMsec, PlaybackRate* rate);
    void DecodePacket(int16_t* buffer, int frames);
    void PutJitter(const char* data, int packetno);

    bool m_bOpen = false;
    bool m_bActive = false;
    int m_nMode = PLAYBACKMODE_STABLE;
    int m_nBandMode = -1;
    int m_nFrameSize = 0;
    int m_nEncodedFrameSize = 0;
    int m_nFramesPerPacket = 0;
    int m_nGain = UNITY_GAIN;

    int m_nPacketsCount = 0;
    int m_nPacketsLost = 0;
    int m_nCurrentPacket = -1;
    int m_nMaxPacket = -1;
    int m_nLastPacket = -1;
    int m_nReceived[RING_SLOTS];
    Slot m_ring[RING_SLOTS];

    SpeexDecoder m_decoder;
    SpeexJitterDecoder m_jitter;
    int m_nJitterOffset = 0;

    int64_t m_nLastPlayedMsec = 0;
    // The last talk ended (silence long enough): the next packet starts one.
    bool m_bEnded = false;
    int64_t m_nRateCheckMsec = 0;
    // The low-latency window: when it began (-1: none) and the shortest
    // queue seen in it.
    int64_t m_nDrainSinceMsec = -1;
    int m_nLeastQueued = 0;
    // FillFrames: the last packet decoded and how much of it is still to play;
    // in low latency the window of the shortest surplus (samples left after a
    // buffer), which trims the standing part to the sample.
    std::vector<int16_t> m_decoded;
    int m_nDecodedLeft = 0;
    bool m_bDecodedSilent = false;
    bool m_bFramesDrain = false;
    int64_t m_nSurplusSinceMsec = -1;
    int m_nLeastSurplus = 0;
};

} // namespace client
} // namespace velmoran

#endif
