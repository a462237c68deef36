/*
 * Tells a parent, over a close-on-exec pipe, whether its forked child started: Fork leaves the
 * read end with the parent and the write end with the child. The child's ReportStarted writes one
 * 'S' and closes its end; the parent's WaitForChild reads one byte, returning 0 on 'S' and
 * otherwise, as on end of file, the child's exit status from waitpid.
 */
#include "daemon/DetachedStart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char STARTED = 'S';

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

DetachedStart::~DetachedStart()
{
    CloseFd(m_readFd);
    CloseFd(m_writeFd);
}

pid_t DetachedStart::Fork()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    m_readFd = fds[0];
    m_writeFd = fds[1];
    m_child = ::fork();
    if (m_child < 0)
    {
        CloseFd(m_readFd);
        CloseFd(m_writeFd);
    }
    else if (m_child == 0)
        CloseFd(m_readFd);
    else
        // The child's end alone keeps the pipe open: its exit is the end of file.
        CloseFd(m_writeFd);
    return m_child;
}

int DetachedStart::WaitForChild()
{
    char report = 0;
    ssize_t n = 0;
    do
        n = ::read(m_readFd, &report, 1);
    while (n < 0 && errno == EINTR);
    CloseFd(m_readFd);
    if (n == 1 && report == STARTED)
        return 0;

    int status = 0;
    pid_t done = 0;
    do
        done = ::waitpid(m_child, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != m_child || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

void DetachedStart::ReportStarted()
{
    // A second call, or one in the parent, finds no write end and does nothing.
    if (m_writeFd < 0)
        return;
    ssize_t n = 0;
    do
        n = ::write(m_writeFd, &STARTED, 1);
    while (n < 0 && errno == EINTR);
    CloseFd(m_writeFd);
}
