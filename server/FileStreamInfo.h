#ifndef VELMORAN_SERVER_FILESTREAMINFO_H
#define VELMORAN_SERVER_FILESTREAMINFO_H

#include <string>

namespace velmoran {
namespace server {

// An audio file that one user streams to another, with the codec values
// the receiver decodes it with.
struct FileStreamInfo
{
    int to = 0;
    int bandmode = 0;
    int fpp = 0;
    int framesize = 0;
    int encodedframesize = 0;
    std::string filename;
};

} // namespace server
} // namespace velmoran

#endif
