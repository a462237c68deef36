// The node's file part: registrations, their answers and the transfers
// they become, and the file streams other users play into the channel.

#include "client/ClientNode.h"

#include "client/codec/Codec.h"
#include "client/FileNode.h"
#include "client/WireValues.h"
#include "core/Commands.h"
#include "core/PacketLayout.h"
#include "core/vqassert.h"

namespace velmoran {
namespace client {

bool ClientNode::DoSendFile(const std::wstring& localfile, const std::wstring& channel)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // A registration the server would refuse with an error of its own would
    // take the place of the next one's answer.
    if (!IsLoggedIn())
        return false;
    std::wstring line;
    if (!m_fileTransfers.RegisterUpload(localfile, channel, GetUserID(), line))
        return false;
    if (SendCommand(line + L"\r\n"))
        return true;
    // No answer comes for a line that never went.
    m_fileTransfers.WithdrawLastRegistration();
    return false;
}

bool ClientNode::DoRecvFile(const std::wstring& localfile, const std::wstring& filename, const std::wstring& channel,
                            bool replace)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (!IsLoggedIn())
        return false;
    std::wstring line;
    // The size the list announced bounds what the server may make this
    // download claim on the disk.
    int64_t listedsize = -1;
    ChannelFile listed;
    if (clientchannel_t listing = GetChannelFromPath(m_mirror.GetRootChannel(), channel))
    {
        if (listing->GetFile(ToMirror(filename), listed))
            listedsize = listed.filesize;
    }
    if (!m_fileTransfers.RegisterDownload(localfile, filename, channel, GetUserID(), replace, line, listedsize))
        return false;
    if (SendCommand(line + L"\r\n"))
        return true;
    m_fileTransfers.WithdrawLastRegistration();
    return false;
}

bool ClientNode::GetFileTransfer(int transferid, ServerFileTransfer& transfer, int64_t& transferred)
{
    // A node that leaves stops once the transfers' lock is let go.
    FileTransfers::FileNodePtr released;
    return m_fileTransfers.GetFileTransfer(transferid, transfer, transferred, released);
}

bool ClientNode::CancelFileTransfer(int transferid)
{
    FileTransfers::FileNodePtr released;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    return m_fileTransfers.CancelFileTransfer(transferid, released);
}

void ClientNode::ClearFileTransfers(std::vector<FileTransfers::FileNodePtr>& released)
{
    m_fileTransfers.Clear(released);
}

void ClientNode::HandleFileAccepted(const std::wstring& line)
{
    FileTransfers::FileNodePtr released;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (const wchar_t* key = m_fileTransfers.HandleFileAccepted(line, m_serverinfo.hostaddr, released))
        NoteMalformedLine(line, key);
}

void ClientNode::HandleFileRejected(const std::wstring& line)
{
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (const wchar_t* key = m_fileTransfers.HandleFileRejected(line))
        NoteMalformedLine(line, key);
}

void ClientNode::HandleOpenStream(const std::wstring& line)
{
    const WPropertyMap properties = WireValues::ParseLine(line);
    int from = 0, to = 0, bandmode = 0, framesize = 0, encodedframesize = 0, fpp = 0;
    const WireValues::Result sender = WireValues::GetId(properties, L"from", from);
    // 0 stands for the whole channel.
    const WireValues::Result receiver = WireValues::GetIdOrNone(properties, L"to", to);
    if (sender == WireValues::MALFORMED || receiver == WireValues::MALFORMED || to < 0)
    {
        NoteMalformedLine(line, sender == WireValues::MALFORMED ? L"from" : L"to");
        return;
    }
    std::wstring filename;
    if (!(sender == WireValues::VALID && receiver == WireValues::VALID &&
          GetProperty(properties, L"bandmode", bandmode) && GetProperty(properties, L"framesize", framesize) &&
          GetProperty(properties, L"encodedframesize", encodedframesize) && GetProperty(properties, L"fpp", fpp) &&
          GetProperty(properties, L"filename", filename)))
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    // The stream's codec comes from the line: believe only values a voice
    // packet can carry.
    if (framesize <= 0 || framesize != GetBandModeFrameSize(bandmode) || encodedframesize < 1 || fpp < 1 ||
        encodedframesize > MAX_PACKET_SIZE || fpp > MAX_PACKET_SIZE / encodedframesize)
        return;
    clientuser_t user = GetUser(from);
    if (!user || !user->IsAdmin())
        return;
    user->SetBandMode(bandmode);
    user->SetFrameSize(framesize);
    user->SetEncodedFrameSize(encodedframesize);
    user->SetFramesPerPacket(fpp);
    OpenUserStreams(user);
}

void ClientNode::HandleCloseStream(const std::wstring& line)
{
    int from = 0;
    const WireValues::Result sender = WireValues::GetId(line, L"from", from);
    if (sender == WireValues::MALFORMED)
        NoteMalformedLine(line, L"from");
    if (sender != WireValues::VALID)
        return;
    ACE_Guard<ACE_Lock> guard(GetReactorLock());
    if (clientuser_t user = GetUser(from))
        CloseUserStreams(user);
}

} // namespace client
} // namespace velmoran
