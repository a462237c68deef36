#ifndef VELMORAN_CLIENT_SERVERFILETRANSFER_H
#define VELMORAN_CLIENT_SERVERFILETRANSFER_H

#include <cstdint>
#include <string>

namespace velmoran {
namespace client {

// One registered file transfer as the client sees it. `transferid` stays 0
// until the server accepts the registration; `inbound` is true for a
// download (the data comes to the client).
struct ServerFileTransfer
{
    std::wstring channel;
    std::wstring localfile;
    std::wstring filename;
    int userid = 0;
    int64_t filesize = 0;
    int transferid = 0;
    bool inbound = false;
    // A download may replace an existing local file only when this is set.
    bool replace = false;
    // A download's size as the channel's file list gave it; -1 when the
    // list did not name the file. The server's "fileready" must agree.
    int64_t listedsize = -1;
};

} // namespace client
} // namespace velmoran

#endif
