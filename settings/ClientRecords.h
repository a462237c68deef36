#ifndef VELMORAN_SETTINGS_CLIENTRECORDS_H
#define VELMORAN_SETTINGS_CLIENTRECORDS_H

#include <string>

namespace velmoran {

// A key combination: modifier flags and one key code.
struct HotKeySetting
{
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool win = false;
    int other = 0;
};

// A server a client knows of.
struct HostEntry
{
    std::string name;
    std::string address;
    std::string password;
    int hostPort = 0;
    int soundPort = 0;
    std::string channel;
    std::string channelPassword;
};

struct FontSetting
{
    std::string name;
    int size = 0;
    bool bold = false;
    bool underline = false;
    bool italic = false;
};

struct WindowPlacement
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

} // namespace velmoran

#endif
