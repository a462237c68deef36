#ifndef VELMORAN_SERVER_ADDRESSLOGALLOWANCES_H
#define VELMORAN_SERVER_ADDRESSLOGALLOWANCES_H

#include "server/LogAllowance.h"

#include <ace/INET_Addr.h>

#include <cstdint>
#include <map>
#include <memory>

namespace velmoran {
namespace server {

// The log allowance of each address connections come from, each drawing
// from the one of all connections together. An address is kept after its
// last connection has gone until its allowance is full again, so that
// connecting anew does not bring a fresh one. Owned by the node and used on
// the command thread.
class AddressLogAllowances
{
public:
    // The allowance the connections from `peer`'s address share.
    std::shared_ptr<LogAllowance> For(const ACE_INET_Addr& peer);
    // Logs the counts of lines left out that there is room for again (all
    // connections' last, so that the addresses' come first), and
    // forgets the addresses without a connection whose allowance is full.
    void Sweep();
    size_t GetAddressCount() const { return m_allowances.size(); }

private:
    const std::shared_ptr<LogAllowance> m_all = LogAllowance::ForAll();
    std::map<uint32_t, std::shared_ptr<LogAllowance>> m_allowances;
};

} // namespace server
} // namespace velmoran

#endif
