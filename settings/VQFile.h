#ifndef VELMORAN_SETTINGS_VQFILE_H
#define VELMORAN_SETTINGS_VQFILE_H

#include "settings/ClientRecords.h"

#include <tinyxml.h>

#include <string>

namespace velmoran {

// Where a connection file sends a client once connected.
struct JoinInfo
{
    std::string channelPath;
    std::string password;
    // Kept free for later readers; GetJoinInfo only empties them.
    std::string reserved1;
    std::string reserved2;
};

// A connection file: which server to contact and which channel to join.
// Read only: there is nothing that saves one.
class VQFile
{
public:
    VQFile();
    virtual ~VQFile();
    VQFile(const VQFile&) = delete;
    VQFile& operator=(const VQFile&) = delete;

    virtual bool LoadFile(const std::string& fileName);
    virtual bool HasErrors() const;
    // "<description> Row: <row> Column: <col>".
    virtual std::string GetErrorText() const;
    virtual void SetHost(const HostEntry& host);
    // True only when address, password and both ports are present.
    virtual bool GetHost(HostEntry& host);
    virtual bool GetJoinInfo(JoinInfo& join);

private:
    TiXmlDocument m_xmlDocument;
};

} // namespace velmoran

#endif
