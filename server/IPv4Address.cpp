#include "server/IPv4Address.h"

#include <cstdio>

namespace velmoran {
namespace server {

ACE_UINT32 GetIPv4Address(const ACE_INET_Addr& addr)
{
    // ACE logs an error when asked for the IPv4 address of another family.
    return addr.get_type() == AF_INET ? addr.get_ip_address() : 0;
}

std::string GetIPAddressText(const ACE_INET_Addr& addr)
{
    const ACE_UINT32 ip = GetIPv4Address(addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu,
                  ip & 0xFFu);
    return text;
}

} // namespace server
} // namespace velmoran
