#ifndef VELMORAN_DAEMON_DETACHEDSTART_H
#define VELMORAN_DAEMON_DETACHEDSTART_H

#include <sys/types.h>

// The start of a detached server, told to the process that detached it: the
// parent returns only once the child has started the server or failed, with
// the status a foreground start would give, so a script or service manager
// can tell a failed start from a running server.
class DetachedStart
{
public:
    DetachedStart() = default;
    ~DetachedStart();
    DetachedStart(const DetachedStart&) = delete;
    DetachedStart& operator=(const DetachedStart&) = delete;

    // As fork(): -1 when it fails, 0 in the child, the child's pid in the parent.
    pid_t Fork();
    // In the parent: waits until the child has started the server (0) or
    // ended; then the child's status (1 when a signal ended it).
    int WaitForChild();
    // In the child, once the server runs and has fallen silent on the
    // terminal: lets the parent return 0.
    void ReportStarted();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
    pid_t m_child = 0;
};

#endif
