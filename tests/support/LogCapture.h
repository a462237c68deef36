/*
 * Redirects ACE log output into an in-memory stream for a scope: construction saves the log's
 * stream and flags and points it at its own stream, destruction restores both, and Text, Lines and
 * Clear read or reset what was collected.
 */
#ifndef VELMORAN_TESTS_LOGCAPTURE_H
#define VELMORAN_TESTS_LOGCAPTURE_H

#include <ace/Log_Msg.h>

#include <sstream>
#include <string>
#include <vector>

// Collects what the calling thread writes to the ACE log while it lives,
// instead of letting it reach standard error.
class LogCapture
{
public:
    LogCapture()
    {
        ACE_Log_Msg* log = ACE_LOG_MSG;
        m_oldStream = log->msg_ostream();
        m_oldFlags = log->flags();
        log->msg_ostream(&m_stream, false);
        log->set_flags(ACE_Log_Msg::OSTREAM);
        // Without this, each captured message would also reach standard error.
        log->clr_flags(ACE_Log_Msg::STDERR);
    }
    ~LogCapture()
    {
        ACE_Log_Msg* log = ACE_LOG_MSG;
        // set_flags only adds bits, so OSTREAM is cleared first and the saved flags then put back
        // whatever was set.
        log->clr_flags(ACE_Log_Msg::OSTREAM);
        log->set_flags(m_oldFlags);
        log->msg_ostream(m_oldStream, false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_stream.str(); }

    // A last line without '\n' still counts: "a\nb" gives two lines.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(m_stream.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void Clear() { m_stream.str(""); }

private:
    std::ostringstream m_stream;
    ACE_OSTREAM_TYPE* m_oldStream;
    unsigned long m_oldFlags;
};

#endif
