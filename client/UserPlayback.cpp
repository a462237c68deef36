#include "client/UserPlayback.h"

#include "client/codec/Codec.h"
#include "core/PacketLayout.h"
#include "core/vqassert.h"

#include <algorithm>
#include <cstring>

namespace velmoran {
namespace client {

namespace {

constexpr int RATE_RESET_MSEC = 3000;
constexpr int RATE_QUEUE_HIGH_MSEC = 250;
constexpr int RATE_STEP = 50;
constexpr double RATE_UP_SHARE = 0.03;
constexpr double RATE_DOWN_SHARE = 0.007;

// The most encoded bytes one voice datagram can carry.
constexpr int MAX_ENCODED_PACKET = MAX_PACKET_SIZE - PACKET_AUDIO_INDEX_DATABEGIN;

} // namespace

UserPlayback::UserPlayback()
{
    std::fill(std::begin(m_nReceived), std::end(m_nReceived), -1);
}

bool UserPlayback::IsPlayableCodec(int bandmode, int framesize, int encframesize,
                                   int framesPerPacket)
{
    if (GetBandModeFrequency(bandmode) <= 0 || framesize != GetBandModeFrameSize(bandmode))
        return false;
    if (encframesize < 1 || framesPerPacket < 1)
        return false;
    return static_cast<int64_t>(encframesize) * framesPerPacket <= MAX_ENCODED_PACKET;
}

int UserPlayback::GetSampleRate() const
{
    return GetBandModeFrequency(m_nBandMode);
}

bool UserPlayback::Open(int bandmode, int framesize, int encframesize, int framesPerPacket)
{
    if (m_bOpen || !IsPlayableCodec(bandmode, framesize, encframesize, framesPerPacket))
        return false;
    m_nBandMode = bandmode;
    m_nFrameSize = framesize;
    m_nEncodedFrameSize = encframesize;
    m_nFramesPerPacket = framesPerPacket;
    std::fill(std::begin(m_nReceived), std::end(m_nReceived), -1);
    m_nCurrentPacket = m_nMaxPacket = m_nLastPacket = -1;
    m_nDrainSinceMsec = -1;
    m_nSurplusSinceMsec = -1;
    m_bOpen = true;
    return true;
}

void UserPlayback::Close()
{
    if (!m_bOpen)
        return;
    m_bOpen = false;
    Deactivate();
    std::fill(std::begin(m_nReceived), std::end(m_nReceived), -1);
    m_nCurrentPacket = m_nMaxPacket = m_nLastPacket = -1;
    m_nDrainSinceMsec = -1;
    m_bEnded = false;
}

void UserPlayback::Activate()
{
    bool b = m_decoder.Init(m_nBandMode);
    b = m_jitter.Init(m_nBandMode) && b;
    VQASSERT(b);
    const int packetBytes = m_nEncodedFrameSize * m_nFramesPerPacket;
    for (Slot& slot : m_ring)
    {
        slot.bytes.assign(packetBytes, 0);
        slot.number = -1;
        slot.length = 0;
    }
    std::fill(std::begin(m_nReceived), std::end(m_nReceived), -1);
    m_nJitterOffset = 0;
    m_decoded.assign(size_t(m_nFrameSize) * size_t(m_nFramesPerPacket), 0);
    m_nDecodedLeft = 0;
    m_bActive = true;
}

void UserPlayback::Deactivate()
{
    if (!m_bActive)
        return;
    m_bActive = false;
    m_decoder.Close();
    m_jitter.Close();
    for (Slot& slot : m_ring)
    {
        std::vector<char>().swap(slot.bytes);
        slot.number = -1;
        slot.length = 0;
    }
    m_nJitterOffset = 0;
    std::vector<int16_t>().swap(m_decoded);
    m_nDecodedLeft = 0;
}

void UserPlayback::Idle()
{
    if (m_bEnded)
        Deactivate();
}

bool UserPlayback::AddPacket(const char* data, int len, int packetno)
{
    if (!m_bOpen || !data)
        return false;
    // A packet of another length is not whole frames of the announced codec:
    // decoding it would read past its bytes or play garbage.
    if (len != m_nFramesPerPacket * m_nEncodedFrameSize)
        return false;
    packetno &= PACKET_NUMBERS - 1;
    if (!m_bActive)
        Activate();
    if (m_bEnded)
    {
        m_bEnded = false;
        StartTalk(packetno);
    }

    m_nPacketsCount++;
    const int slot = packetno % RING_SLOTS;
    m_nReceived[slot] = packetno;
    if (m_nCurrentPacket == -1)
        m_nCurrentPacket = packetno;
    if (m_nMaxPacket == -1 || m_nMaxPacket < packetno)
        m_nMaxPacket = packetno;
    m_nLastPacket = packetno;

    if (m_nMode == PLAYBACKMODE_JITTER)
    {
        PutJitter(data, packetno);
        return true;
    }
    Slot& s = m_ring[slot];
    std::memcpy(s.bytes.data(), data, len);
    s.length = len;
    s.number = packetno;
    return true;
}

void UserPlayback::PutJitter(const char* data, int packetno)
{
    const int spp = GetSamplesPerPacket();
    int ahead = 0;
    if (packetno >= m_nCurrentPacket)
        ahead = packetno - m_nCurrentPacket + 1;
    else if (packetno + START_OVER_RANGE < m_nMaxPacket)
        ahead = packetno - m_nCurrentPacket + 1 + PACKET_NUMBERS;
    else
        return; // already played: too late for the jitter buffer
    const int base = ahead * spp + m_nJitterOffset;
    for (int k = 0; k < m_nFramesPerPacket; k++)
        m_jitter.Put(data + k * m_nEncodedFrameSize, m_nEncodedFrameSize,
                     base + (k + 1) * m_nFrameSize);
}

// The first packet of a talk after the last one ended. A sender that numbers
// on from where it was goes on from there; one that started over (a new
// session, a count per talk) would otherwise have every packet taken for one
// already played: the device would start on nothing and stop again for each.
void UserPlayback::StartTalk(int packetno)
{
    if (m_nCurrentPacket == -1)
        return;
    const int ahead = (packetno - m_nCurrentPacket) & (PACKET_NUMBERS - 1);
    if (ahead < RING_SLOTS)
        return;
    for (Slot& slot : m_ring)
    {
        slot.number = -1;
        slot.length = 0;
    }
    std::fill(std::begin(m_nReceived), std::end(m_nReceived), -1);
    m_nCurrentPacket = m_nMaxPacket = m_nLastPacket = -1;
    m_nDrainSinceMsec = -1;
    m_nSurplusSinceMsec = -1;
    m_nDecodedLeft = 0;
}

bool UserPlayback::IsStartedOver() const
{
    return m_nLastPacket != -1 && m_nLastPacket + START_OVER_RANGE < m_nMaxPacket;
}

void UserPlayback::SkipQueue(int packets)
{
    if (packets <= 0)
        return;
    m_nCurrentPacket += packets;
    if (m_nMode == PLAYBACKMODE_JITTER)
        m_nJitterOffset += packets * GetSamplesPerPacket();
}

// The ring holds the newest RING_SLOTS numbers only; older ones have been
// overwritten, so playing them would replay other audio.
void UserPlayback::SkipOverwritten()
{
    if (m_nMaxPacket - m_nCurrentPacket >= RING_SLOTS)
        SkipQueue(m_nMaxPacket - RING_SLOTS + 1 - m_nCurrentPacket);
}

// At equal rates nothing else shortens a queue that built up while the
// stream started or after a late packet, so the delay would stay for good.
void UserPlayback::DrainStandingQueue(int64_t nowMsec)
{
    const int queued = m_nMaxPacket - m_nCurrentPacket;
    if (m_nDrainSinceMsec < 0)
    {
        m_nDrainSinceMsec = nowMsec;
        m_nLeastQueued = queued;
        return;
    }
    m_nLeastQueued = std::min(m_nLeastQueued, queued);
    if (nowMsec - m_nDrainSinceMsec < LOWLATENCY_DRAIN_MSEC)
        return;
    SkipQueue(m_nLeastQueued);
    m_nDrainSinceMsec = nowMsec;
    m_nLeastQueued = m_nMaxPacket - m_nCurrentPacket;
}

UserPlayback::FillResult UserPlayback::Fill(int16_t* buffer, int frames, int64_t nowMsec,
                                            PlaybackRate* rate)
{
    VQASSERT(m_nCurrentPacket + START_OVER_RANGE > m_nMaxPacket);
    if (!m_bOpen || frames <= 0)
        return FILL_STOPPED;

    if (m_bActive && m_nCurrentPacket != -1 && m_nCurrentPacket <= m_nMaxPacket)
    {
        SkipOverwritten();
        const int queued = m_nMaxPacket - m_nCurrentPacket;
        if (m_nMode == PLAYBACKMODE_VARIABLE)
            AdaptRate(nowMsec, rate);
        else if ((m_nMode == PLAYBACKMODE_STABLE && queued > STABLE_MAX_QUEUE) ||
                 (m_nMode == PLAYBACKMODE_LOWLATENCY && queued > LOWLATENCY_MAX_QUEUE))
            SkipQueue(queued / 2);
        if (m_nMode == PLAYBACKMODE_LOWLATENCY && !m_bFramesDrain)
            DrainStandingQueue(nowMsec);
        DecodePacket(buffer, frames);
        m_nCurrentPacket++;
        m_nLastPlayedMsec = nowMsec;
        return FILL_PLAYED;
    }

    if (m_bActive && IsStartedOver())
    {
        // Everything up to the highest number has been played and the rest
        // below the wrap never came: go on from 0.
        SkipQueue(PACKET_NUMBERS - m_nCurrentPacket);
        m_nCurrentPacket -= PACKET_NUMBERS;
        m_nMaxPacket = m_nLastPacket;
        SkipOverwritten();
        DecodePacket(buffer, frames);
        m_nCurrentPacket++;
        m_nLastPlayedMsec = nowMsec;
        return FILL_PLAYED;
    }

    // The queue ran dry: whatever builds up after this is needed.
    m_nDrainSinceMsec = -1;
    m_nSurplusSinceMsec = -1;
    std::fill(buffer, buffer + frames, int16_t(0));
    if (nowMsec - m_nLastPlayedMsec > STOP_AFTER_SILENCE_MSEC)
    {
        m_bEnded = true;
        return FILL_STOPPED;
    }
    return FILL_SILENCE;
}

UserPlayback::FillResult UserPlayback::FillFrames(int16_t* buffer, int frames, int64_t nowMsec,
                                                  PlaybackRate* rate)
{
    if (!m_bOpen || frames <= 0)
        return FILL_STOPPED;
    if (!m_bActive)
    {
        // Nothing came since the last talk: nothing to decode into.
        std::fill(buffer, buffer + frames, int16_t(0));
        if (nowMsec - m_nLastPlayedMsec <= STOP_AFTER_SILENCE_MSEC)
            return FILL_SILENCE;
        m_bEnded = true;
        return FILL_STOPPED;
    }
    const int spp = GetSamplesPerPacket();
    // The packets' own drain would count the part of a packet left here as
    // nothing; this one counts samples.
    m_bFramesDrain = true;
    if (m_nMode == PLAYBACKMODE_LOWLATENCY)
        DrainStandingSurplus(frames, nowMsec);
    bool played = false;
    for (int done = 0; done < frames;)
    {
        if (m_nDecodedLeft == 0)
        {
            const FillResult result = Fill(m_decoded.data(), spp, nowMsec, rate);
            // Low latency gives a late packet one silent buffer; the other
            // modes a packet of silence, as they always did: the slack it
            // leaves keeps later packets in time.
            if (result == FILL_STOPPED || (result == FILL_SILENCE && m_nMode == PLAYBACKMODE_LOWLATENCY))
            {
                std::fill(buffer + done, buffer + frames, int16_t(0));
                return played ? FILL_PLAYED : result;
            }
            m_bDecodedSilent = result == FILL_SILENCE;
            m_nDecodedLeft = spp;
        }
        const int take = std::min(frames - done, m_nDecodedLeft);
        std::memcpy(buffer + done, m_decoded.data() + (spp - m_nDecodedLeft), size_t(take) * sizeof(int16_t));
        m_nDecodedLeft -= take;
        done += take;
        played = played || !m_bDecodedSilent;
    }
    return played ? FILL_PLAYED : FILL_SILENCE;
}

// Low latency by the sample: what stood in front of the device through a
// whole window, beyond what each buffer took, only delays; it is dropped,
// first from the packet under way, then whole queued packets.
void UserPlayback::DrainStandingSurplus(int frames, int64_t nowMsec)
{
    const int spp = GetSamplesPerPacket();
    const int waiting = (m_nCurrentPacket != -1 && m_nCurrentPacket <= m_nMaxPacket)
                            ? m_nMaxPacket - m_nCurrentPacket + 1
                            : 0;
    const int surplus = m_nDecodedLeft + waiting * spp - frames;
    if (surplus < 0)
    {
        // This buffer runs short: everything before it was needed.
        m_nSurplusSinceMsec = -1;
        return;
    }
    if (m_nSurplusSinceMsec < 0)
    {
        m_nSurplusSinceMsec = nowMsec;
        m_nLeastSurplus = surplus;
        return;
    }
    m_nLeastSurplus = std::min(m_nLeastSurplus, surplus);
    if (nowMsec - m_nSurplusSinceMsec < LOWLATENCY_DRAIN_MSEC)
        return;
    int drop = m_nLeastSurplus;
    const int partial = std::min(drop, m_nDecodedLeft);
    m_nDecodedLeft -= partial;
    drop -= partial;
    if (drop >= spp && waiting > 0)
        SkipQueue(std::min(drop / spp, waiting));
    m_nSurplusSinceMsec = nowMsec;
    m_nLeastSurplus = surplus;
}

void UserPlayback::DecodePacket(int16_t* buffer, int frames)
{
    const int spp = GetSamplesPerPacket();
    // Whole frames only: the decoders write a frame at a time.
    const int capacity = std::min(frames, spp) / m_nFrameSize * m_nFrameSize;
    const int number = m_nCurrentPacket & (PACKET_NUMBERS - 1);
    const int slot = number % RING_SLOTS;

    if (m_nMode == PLAYBACKMODE_JITTER)
    {
        for (int i = 0; i + m_nFrameSize <= capacity; i += m_nFrameSize)
            m_jitter.Get(buffer + i);
        m_nJitterOffset += spp;
        if (m_nReceived[slot] != number)
            m_nPacketsLost++;
        m_nReceived[slot] = -1;
    }
    else
    {
        Slot& s = m_ring[slot];
        if (s.length > 0 && s.number == number)
            m_decoder.Decode(m_nEncodedFrameSize, m_nFramesPerPacket, s.bytes.data(), s.length,
                             buffer, capacity);
        else
        {
            m_decoder.Conceal(m_nFramesPerPacket, buffer, capacity);
            m_nPacketsLost++;
        }
        s.length = 0;
        s.number = -1;
    }
    if (capacity < frames)
        std::fill(buffer + capacity, buffer + frames, int16_t(0));
    if (m_nGain != UNITY_GAIN)
        ApplyGain(buffer, frames, m_nGain);
}

void UserPlayback::AdaptRate(int64_t nowMsec, PlaybackRate* rate)
{
    const int f0 = GetSampleRate();
    if (f0 <= 0)
    {
        VQFAIL("nStartFreq>0");
        return;
    }
    const int spp = GetSamplesPerPacket();
    if (spp <= 0 || !rate)
        return;
    if (m_nRateCheckMsec && nowMsec - m_nRateCheckMsec > RATE_RESET_MSEC)
        rate->SetSampleRate(f0);
    m_nRateCheckMsec = nowMsec;

    int queuedMsec = static_cast<int>(static_cast<float>(m_nMaxPacket - m_nCurrentPacket) *
                                      spp * 1000.0f / f0);
    queuedMsec = std::max(queuedMsec, 0);
    // About once a second.
    const int period = std::max(f0 / spp, 1);
    if (m_nCurrentPacket % period != 0)
        return;
    const int current = rate->GetSampleRate();
    if (current <= 0)
        return; // the stream cannot change its rate
    const int up = static_cast<int>(f0 * RATE_UP_SHARE);
    const int down = static_cast<int>(f0 * RATE_DOWN_SHARE);
    if (queuedMsec >= RATE_QUEUE_HIGH_MSEC && m_nCurrentPacket < m_nMaxPacket)
    {
        if (current < f0 + up)
            rate->SetSampleRate(current + RATE_STEP);
    }
    else if (m_nLastPacket == m_nCurrentPacket)
    {
        if (current > f0 - down)
            rate->SetSampleRate(current - RATE_STEP);
    }
}

void UserPlayback::SpreadStereo(int16_t* buffer, int frames, int speakers)
{
    const bool left = (speakers & 1) != 0;
    const bool right = (speakers & 2) != 0;
    for (int i = frames - 1; i >= 0; i--)
    {
        const int16_t sample = buffer[i];
        buffer[2 * i] = left ? sample : 0;
        buffer[2 * i + 1] = right ? sample : 0;
    }
}

} // namespace client
} // namespace velmoran
