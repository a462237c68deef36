#ifndef VELMORAN_SERVER_SERVERFILETRANSFER_H
#define VELMORAN_SERVER_SERVERFILETRANSFER_H

#include <cstdint>
#include <string>

namespace velmoran {
namespace server {

// One registered file transfer; `inbound` is true for an upload.
struct ServerFileTransfer
{
    std::string channel;
    std::string localfile;
    std::string filename;
    int userid = 0;
    int64_t filesize = 0;
    int transferid = 0;
    bool inbound = false;
};

} // namespace server
} // namespace velmoran

#endif
