/*
 * Writes the process log through ACE's log, each line stamped with the local time and its text
 * escaped and, when too long, shortened in the middle. A line is formatted and written only when
 * ACE would send its priority to some output and, when the calling thread has a charge installed
 * by SwapLogCharge, only when that charge admits it. The charge is held per thread, while the byte
 * bound is a single value for the whole process. LogErrorText asks no charge and writes no
 * timestamp.
 */
#include "core/Log.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include <atomic>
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
    // The microseconds are padded to six digits, so 5123 of them print as ".005123" after the
    // seconds.
    snprintf(stamp, sizeof(stamp), "%s.%06ld", date, static_cast<long>(now.usec()));
    return stamp;
}

namespace {

// Per thread, so a charge set while one thread works for a peer never pays for lines that another
// thread writes.
thread_local LogCharge* t_charge = nullptr;
std::atomic<double> g_boundBytesPerSecond(0);

bool LogTakes(ACE_Log_Priority priority)
{
    // A line counts as taken only when at least one of these output flags is on and the priority
    // is enabled; if either is missing, nothing is formatted.
    const unsigned long outputs = ACE_Log_Msg::STDERR | ACE_Log_Msg::LOGGER | ACE_Log_Msg::OSTREAM |
                                  ACE_Log_Msg::MSG_CALLBACK | ACE_Log_Msg::SYSLOG | ACE_Log_Msg::CUSTOM;
    ACE_Log_Msg* log = ACE_LOG_MSG;
    return (log->flags() & outputs) != 0 && log->log_priority_enabled(priority) != 0;
}

bool Admitted(std::size_t bytes, LogLineKind kind)
{
    LogCharge* charge = t_charge;
    if (charge == nullptr)
        return true;
    // What the charge writes itself is not charged again.
    t_charge = nullptr;
    // Clearing the charge around Admit lets lines the charge writes itself through these same
    // functions pass uncharged, rather than calling back into it; it is put back afterwards. The
    // fixed line overhead is charged on top of the text's length.
    const bool admitted = charge->Admit(bytes + LOG_LINE_OVERHEAD, kind);
    t_charge = charge;
    return admitted;
}

void WriteLine(ACE_Log_Priority priority, const std::string& text)
{
    ACE_DEBUG((priority, ACE_TEXT("%s %s\n"), LogTimestamp().c_str(), EscapeLogText(text).c_str()));
}

// ACE cuts a longer message, and its line end with it; room is left for the
// timestamp and the format.
const std::string::size_type MAX_LOG_TEXT_LENGTH = ACE_MAXLOGMSGLEN - 256;
const char* const ELISION = " [...] ";

void AppendHexEscape(std::string& out, const char* prefix, unsigned char c)
{
    static const char* const DIGITS = "0123456789abcdef";
    out += prefix;
    out += DIGITS[c >> 4];
    out += DIGITS[c & 0xF];
}

std::string EscapeControls(const std::string& text, bool keepLineBreaks)
{
    std::string out;
    out.reserve(text.size());
    for (std::string::size_type i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The following byte, or 0 at the end, lets a two-byte UTF-8 C1 character be recognised as
        // one unit.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == '\n' && keepLineBreaks)
            out += '\n';
        else if (c < 0x20 || c == 0x7F)
            AppendHexEscape(out, "\\x", c);
        else if (c == 0xC2 && next >= 0x80 && next <= 0x9F)
        {
            AppendHexEscape(out, "\\u00", next);
            ++i;
        }
        else
            out += static_cast<char>(c);
    }
    // Both ends stay: who did it at the start, what came of it at the end.
    if (out.size() > MAX_LOG_TEXT_LENGTH)
    {
        // The shortened text is exactly MAX_LOG_TEXT_LENGTH long: with keep = 9 the head takes 4
        // bytes and the tail 5, so the odd byte goes to the end.
        const std::string::size_type keep = MAX_LOG_TEXT_LENGTH - std::string(ELISION).size();
        const std::string::size_type head = keep / 2;
        out = out.substr(0, head) + ELISION + out.substr(out.size() - (keep - head));
    }
    return out;
}

} // namespace

std::string EscapeLogText(const std::string& text)
{
    return EscapeControls(text, false);
}

bool LogTakesInfo()
{
    return LogTakes(LM_INFO);
}

bool LogTakesErrors()
{
    return LogTakes(LM_ERROR);
}

void SetLogBound(double bytesPerSecond)
{
    // Any value not above zero, NaN included, stores 0, which means no bound.
    g_boundBytesPerSecond.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
}

double GetLogBound()
{
    return g_boundBytesPerSecond.load();
}

LogCharge* SwapLogCharge(LogCharge* charge)
{
    // The replaced charge is returned so a caller can put it back when its work for the peer ends.
    LogCharge* previous = t_charge;
    t_charge = charge;
    return previous;
}

void LogInfo(const std::string& text)
{
    if (LogTakes(LM_INFO) && Admitted(text.size(), LogLineKind::BULK))
        WriteLine(LM_INFO, text);
}

void LogRecord(const std::string& text)
{
    if (LogTakes(LM_INFO) && Admitted(text.size(), LogLineKind::RECORD))
        WriteLine(LM_INFO, text);
}

void LogError(const std::string& text)
{
    if (LogTakes(LM_ERROR) && Admitted(text.size(), LogLineKind::BULK))
        WriteLine(LM_ERROR, text);
}

void LogFailedCheck(const std::string& text)
{
    if (LogTakes(LM_ERROR) && Admitted(text.size(), LogLineKind::FAILED_CHECK))
        WriteLine(LM_ERROR, text);
}

void LogErrorText(const std::string& text)
{
    if (!LogTakes(LM_ERROR))
        return;
    // Line breaks are kept here, unlike the other writers, and the text is neither timestamped nor
    // charged.
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%s\n"), EscapeControls(text, true).c_str()));
}
