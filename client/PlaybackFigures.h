#ifndef VELMORAN_CLIENT_PLAYBACKFIGURES_H
#define VELMORAN_CLIENT_PLAYBACKFIGURES_H

#include <atomic>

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
};

} // namespace client
} // namespace velmoran

#endif
