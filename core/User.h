#ifndef VELMORAN_CORE_USER_H
#define VELMORAN_CORE_USER_H

#include "core/TextMessage.h"

#include <ace/INET_Addr.h>

#include <string>

namespace velmoran {

// A codec value that has not been announced yet.
constexpr int UNDEFINED = -1;

// What both ends know of one user. No lock of its own: the owner's lock
// covers every call.
class User
{
public:
    explicit User(int userid);
    virtual ~User() = default;

    virtual void SetNickname(const std::string& nickname) { m_nickname = nickname; }
    virtual const std::string& GetNickname() const { return m_nickname; }
    virtual void SetFrameSize(int framesize) { m_nFrameSize = framesize; }
    virtual int GetFrameSize() const { return m_nFrameSize; }
    virtual void SetEncodedFrameSize(int size) { m_nEncodedFrameSize = size; }
    virtual int GetEncodedFrameSize() const { return m_nEncodedFrameSize; }
    virtual void SetFramesPerPacket(int fpp) { m_nFramesPerPacket = fpp; }
    virtual int GetFramesPerPacket() const { return m_nFramesPerPacket; }
    virtual void SetUserID(int userid) { m_nUserID = userid; }
    virtual int GetUserID() const { return m_nUserID; }
    virtual void SetUdpAddress(const ACE_INET_Addr& addr) { m_udpAddress = addr; }
    virtual const ACE_INET_Addr& GetUdpAddress() const { return m_udpAddress; }
    virtual void SetBandMode(int bandmode) { m_nBandMode = bandmode; }
    virtual int GetBandMode() const { return m_nBandMode; }
    virtual void SetForwarding(bool forwarding) { m_bForwarding = forwarding; }
    virtual bool IsForwarding() const { return m_bForwarding; }
    virtual void SetStatusMode(int mode) { m_nStatusMode = mode; }
    virtual int GetStatusMode() const { return m_nStatusMode; }
    virtual void SetStatusMessage(const std::string& msg) { m_statusMessage = msg; }
    virtual std::string GetStatusMessage() const { return m_statusMessage; }
    virtual void SetVersion(const std::string& version) { m_version = version; }
    virtual std::string GetVersion() const { return m_version; }
    virtual void SetPacketProtocol(int protocol) { m_nPacketProtocol = protocol; }
    virtual int GetPacketProtocol() const { return m_nPacketProtocol; }
    virtual void SetAdmin(bool admin) { m_bAdmin = admin; }
    virtual bool IsAdmin() const { return m_bAdmin; }

    // Stores a message to be fetched later; returns its id.
    virtual int AddTextMessage(const TextMessage& msg);
    // Takes the message stored under `msgid` out of the store; false (and
    // `msg` untouched) when there is none, e.g. fetched before.
    virtual bool GetTextMessage(int msgid, TextMessage& msg);

private:
    int m_nBandMode = UNDEFINED;
    int m_nEncodedFrameSize = UNDEFINED;
    int m_nFrameSize = UNDEFINED;
    int m_nFramesPerPacket = UNDEFINED;
    int m_nUserID;
    int m_nPacketProtocol = 0;
    std::string m_nickname;
    ACE_INET_Addr m_udpAddress;
    bool m_bForwarding = false;
    int m_nStatusMode = 0;
    std::string m_statusMessage;
    std::string m_version;
    TextMessageStore m_textMessages;
    bool m_bAdmin = false;
};

} // namespace velmoran

#endif
