#include "client/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmoran {
namespace client {

int OpenRegularFile(const char* path, int64_t* size)
{
    struct stat info;
    if (::stat(path, &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode))
    {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking as well: the name may be swapped for a pipe between the
    // look and the open.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait; the flag goes for the sake of
    // whoever reads the descriptor later.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size)
        *size = static_cast<int64_t>(info.st_size);
    return fd;
}

} // namespace client
} // namespace velmoran
