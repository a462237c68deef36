#ifndef VELMORAN_CLIENT_REGULARFILE_H
#define VELMORAN_CLIENT_REGULARFILE_H

#include <cstdint>

namespace velmoran {
namespace client {

// Opens `path` for reading only when it is a regular file, and never waits
// in the open: a named pipe or a device chosen as a file to send would
// otherwise hold the caller (and any lock it holds) until something writes
// to it. The descriptor, or -1 with errno set (EINVAL for a file that is not
// regular). `size` gets the file's size when given.
int OpenRegularFile(const char* path, int64_t* size = nullptr);

} // namespace client
} // namespace velmoran

#endif
