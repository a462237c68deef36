#include "server/TextDrops.h"

#include "core/Log.h"

#include <string>

namespace velmoran {
namespace server {

namespace {

// Receivers named in one line; the others are only counted.
const size_t NAMED_RECEIVERS = 8;

} // namespace

void TextDrops::Note(int receiverid)
{
    ++m_nTotal;
    ++m_nDropped;
    if (m_receivers.size() < NAMED_RECEIVERS)
        m_receivers.insert(receiverid);
    const Clock::time_point now = Clock::now();
    if (m_bLogged && now - m_lastLogged < LOG_INTERVAL)
        return;
    std::string ids;
    for (int id : m_receivers)
        ids += (ids.empty() ? "#" : ", #") + std::to_string(id);
    // The line is bounded by its own interval. Charged to the sender whose
    // text it was, a flooder past its log allowance would hide it.
    LogCharge* const sender = SwapLogCharge(nullptr);
    LogInfo("Text messages not delivered to users who do not read their lines fast enough: " +
            std::to_string(m_nDropped) + " dropped for " + ids + " since the last such line.");
    SwapLogCharge(sender);
    m_nDropped = 0;
    m_receivers.clear();
    m_bLogged = true;
    m_lastLogged = now;
}

} // namespace server
} // namespace velmoran
