/*
 * Moves socket data into a file through a kernel pipe. Open makes the pipe and settles its size;
 * each Move splices at most that size from the socket into the pipe, then from the pipe into the
 * file. Once the file refuses a splice, Move uses CopyOut's read and write for good. Close, also
 * run by the destructor, releases both ends.
 */
#include "core/SocketFileSplice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmoran {

namespace {

const size_t COPY_BUFFER_SIZE = 0x10000;

} // namespace

SocketFileSplice::~SocketFileSplice()
{
    Close();
}

bool SocketFileSplice::Open()
{
    if (IsOpen())
        return true;
    if (::pipe2(m_pipe, O_CLOEXEC) != 0)
    {
        m_pipe[0] = m_pipe[1] = -1;
        return false;
    }
    // Larger moves cost fewer calls; a user over its pipe allowance keeps
    // the default size, which works as well, only in smaller steps.
    const int size = ::fcntl(m_pipe[1], F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
    // When F_SETPIPE_SZ fails, the current size is read instead; a -1 from F_GETPIPE_SZ becomes a
    // huge size_t, which the next check catches.
    m_nPipeSize = size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(::fcntl(m_pipe[1], F_GETPIPE_SZ));
    if (m_nPipeSize == 0 || m_nPipeSize > PIPE_SIZE)
        m_nPipeSize = std::min<size_t>(PIPE_SIZE, 0x10000);
    m_bFileSplice = true;
    return true;
}

void SocketFileSplice::Close()
{
    for (int& end : m_pipe)
    {
        if (end != -1)
            ::close(end);
        end = -1;
    }
}

ssize_t SocketFileSplice::Move(int socket, int file, size_t max, bool& written)
{
    written = true;
    if (!IsOpen())
    {
        errno = EINVAL;
        return -1;
    }
    // The pipe is empty here: every move below drains it, or the caller
    // gives up the transfer.
    const ssize_t taken =
        ::splice(socket, nullptr, m_pipe[1], nullptr, std::min(max, m_nPipeSize), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (taken <= 0)
        return taken;
    size_t left = static_cast<size_t>(taken);
    while (left > 0 && m_bFileSplice)
    {
        const ssize_t n = ::splice(m_pipe[0], nullptr, file, nullptr, left, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        // EINVAL on the first splice, before any byte reached the file, marks the file as
        // unspliceable; the bytes stay in the pipe for CopyOut.
        if (n < 0 && errno == EINVAL && left == static_cast<size_t>(taken))
        {
            m_bFileSplice = false; // this file takes writes only
            break;
        }
        if (n <= 0)
        {
            // A zero return from splice sets no errno, so EIO gives the caller a reason.
            if (n == 0)
                errno = EIO;
            written = false;
            return taken;
        }
        left -= static_cast<size_t>(n);
    }
    // Bytes are left here only after the file refused splice; later Moves skip the loop and copy
    // everything this way.
    if (left > 0 && !CopyOut(file, left))
        written = false;
    return taken;
}

bool SocketFileSplice::CopyOut(int file, size_t len)
{
    if (!m_pCopyBuffer)
        m_pCopyBuffer.reset(new char[COPY_BUFFER_SIZE]);
    while (len > 0)
    {
        const ssize_t got = ::read(m_pipe[0], m_pCopyBuffer.get(), std::min(len, COPY_BUFFER_SIZE));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // Writes may be short, so this repeats until the whole chunk read is in the file.
        for (ssize_t done = 0; done < got;)
        {
            const ssize_t n = ::write(file, m_pCopyBuffer.get() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        len -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace velmoran
