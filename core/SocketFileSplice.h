#ifndef VELMORAN_CORE_SOCKETFILESPLICE_H
#define VELMORAN_CORE_SOCKETFILESPLICE_H

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace velmoran {

// Moves bytes from a socket into a file through a pipe: the kernel hands
// the socket's pages to the pipe and copies them once, into the file's page
// cache, where a read and a write copy them twice and through our memory
// (on loopback that second copy costs about as much as the whole receive).
class SocketFileSplice
{
public:
    // The most one Move takes; the pipe's size where the system allows.
    static constexpr size_t PIPE_SIZE = 0x100000;

    SocketFileSplice() = default;
    ~SocketFileSplice();
    SocketFileSplice(const SocketFileSplice&) = delete;
    SocketFileSplice& operator=(const SocketFileSplice&) = delete;

    // False when there is no pipe to be had: read and write as usual.
    bool Open();
    bool IsOpen() const { return m_pipe[0] != -1; }
    void Close();

    // Moves up to `max` bytes from `socket` to `file` at its offset. The
    // bytes taken from the socket; `written` false when the file did not
    // take them all (errno then tells why). 0 at the socket's end, -1 with
    // the socket's errno (EAGAIN: nothing there now); EINVAL: this socket
    // cannot be spliced, nothing was taken: read it as usual.
    ssize_t Move(int socket, int file, size_t max, bool& written);

private:
    // Empties the pipe into the file by read and write, for a file that
    // takes no splice.
    bool CopyOut(int file, size_t len);

    int m_pipe[2] = {-1, -1};
    size_t m_nPipeSize = 0;
    bool m_bFileSplice = true;
    std::unique_ptr<char[]> m_pCopyBuffer;
};

} // namespace velmoran

#endif
