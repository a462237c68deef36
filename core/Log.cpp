#include "core/Log.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include <ctime>

std::string LogTimestamp()
{
    ACE_Time_Value now = ACE_OS::gettimeofday();
    time_t secs = now.sec();
    struct tm local;
    localtime_r(&secs, &local);
    char date[64];
    strftime(date, sizeof(date), "%a %b %d %Y %H:%M:%S", &local);
    char stamp[96];
    snprintf(stamp, sizeof(stamp), "%s.%06ld", date, static_cast<long>(now.usec()));
    return stamp;
}

void LogInfo(const std::string& text)
{
    ACE_DEBUG((LM_INFO, ACE_TEXT("%s %s\n"), LogTimestamp().c_str(), text.c_str()));
}

void LogError(const std::string& text)
{
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%s %s\n"), LogTimestamp().c_str(), text.c_str()));
}

void LogErrorText(const std::string& text)
{
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%s\n"), text.c_str()));
}
