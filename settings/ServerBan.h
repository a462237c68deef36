#ifndef VELMORAN_SETTINGS_SERVERBAN_H
#define VELMORAN_SETTINGS_SERVERBAN_H

#include <ctime>
#include <string>

namespace velmoran {

// One ban as the settings document gives and takes it. The document keeps
// no user id, so every ban read from it has user id 0.
struct ServerBan
{
    std::string address; // IPv4, dotted
    std::time_t banTime = 0;
    std::string channelPath;
    int userId = 0;
    std::string nickname;
};

// Local time as "YYYY/MM/DD hh:mm"; seconds are dropped.
std::string FormatBanTime(std::time_t time);
// The inverse of FormatBanTime to the minute; 0 unless the text has exactly
// five numbers, -1 when the time cannot be represented.
std::time_t ParseBanTime(const std::string& text);

} // namespace velmoran

#endif
