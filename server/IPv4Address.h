#ifndef VELMORAN_SERVER_IPV4ADDRESS_H
#define VELMORAN_SERVER_IPV4ADDRESS_H

#include <ace/INET_Addr.h>

#include <string>

namespace velmoran {
namespace server {

// The IPv4 address in host order; 0 for the empty address.
ACE_UINT32 GetIPv4Address(const ACE_INET_Addr& addr);
// Its dotted decimal text ("0.0.0.0" for the empty address).
std::string GetIPAddressText(const ACE_INET_Addr& addr);

} // namespace server
} // namespace velmoran

#endif
