#ifndef VELMORAN_CLIENT_PLAYBACKFIGURES_H
#define VELMORAN_CLIENT_PLAYBACKFIGURES_H

#include <atomic>
#include <mutex>

namespace velmoran {
namespace client {

// What one user's playback shows a host, written by the playback side as
// it changes and read by any thread without a lock: the user's own mutex is
// held by the reactor and audio threads for every packet and buffer, and a
// host's question waits for neither.
struct PlaybackFigures
{
    std::atomic<int> packetsCount{0};
    std::atomic<int> packetsLost{0};
    // -1 before the first packet of a talk.
    std::atomic<int> playingPacket{-1};
    std::atomic<bool> talking{false};
    std::atomic<int> volume{0};
    std::atomic<bool> mute{false};
    // Software gain in per mille.
    std::atomic<int> gainLevel{0};
    // 1 or 2 while a playback is prepared (1 otherwise): a position is
    // played in mono, speakers in stereo.
    std::atomic<int> channels{1};
    // ClientUser's SPEAKER_LEFT and SPEAKER_RIGHT bits.
    std::atomic<int> speakers{0};

    // The three coordinates change together: read apart, a host could see
    // a position that was never set.
    void SetPosition(float x, float y, float z)
    {
        std::lock_guard<std::mutex> guard(m_positionLock);
        m_x = x;
        m_y = y;
        m_z = z;
    }
    void GetPosition(float& x, float& y, float& z) const
    {
        std::lock_guard<std::mutex> guard(m_positionLock);
        x = m_x;
        y = m_y;
        z = m_z;
    }

private:
    mutable std::mutex m_positionLock;
    float m_x = 0, m_y = 0, m_z = 0;
};

} // namespace client
} // namespace velmoran

#endif
