#ifndef VELMORAN_SERVER_TEXTDROPS_H
#define VELMORAN_SERVER_TEXTDROPS_H

#include <chrono>
#include <cstdint>
#include <set>

namespace velmoran {
namespace server {

// Texts the server did not write to receivers whose output was too far
// behind, logged now and then with their count: a flood at a slow reader
// would otherwise write a log line for every message it sent.
class TextDrops
{
public:
    static constexpr std::chrono::seconds LOG_INTERVAL{10};

    // One text not written to the user `receiverid`.
    void Note(int receiverid);
    // Texts dropped since the start.
    uint64_t GetTotal() const { return m_nTotal; }

private:
    typedef std::chrono::steady_clock Clock;
    uint64_t m_nTotal = 0;
    uint64_t m_nDropped = 0;
    // Receivers of the drops since the last line, up to a few.
    std::set<int> m_receivers;
    bool m_bLogged = false;
    Clock::time_point m_lastLogged;
};

} // namespace server
} // namespace velmoran

#endif
