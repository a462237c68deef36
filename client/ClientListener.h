#ifndef VELMORAN_CLIENT_CLIENTLISTENER_H
#define VELMORAN_CLIENT_CLIENTLISTENER_H

#include <cstdint>
#include <string>

namespace velmoran {
namespace client {

// What one remote (or the own) user raises: talking starts and stops, and a
// playback or capture device that would not open.
class ClientUserListener
{
public:
    virtual void OnUserTalking(int userid) = 0;
    virtual void OnUserStoppedTalking(int userid) = 0;
    virtual void OnSoundDeviceError(int deviceid) = 0;

protected:
    ~ClientUserListener() = default;
};

// Everything the client node reports to its host. Called on the reactor,
// audio, file-node and talking-users threads, some while the reactor lock is
// held: an implementation only records or queues and returns, and never
// calls the node back from inside the call.
class ClientListener : public ClientUserListener
{
public:
    virtual void OnConnectSuccess() = 0;
    virtual void OnConnectFailed() = 0;
    virtual void OnConnectionLost() = 0;
    virtual void OnAccepted(int userid) = 0;
    virtual void OnLoggedOut() = 0;
    virtual void OnUserLoggedIn(int userid) = 0;
    virtual void OnUserLoggedOut(int userid) = 0;
    virtual void OnAddUser(int userid, int channelid) = 0;
    virtual void OnUpdateUser(int userid, int channelid) = 0;
    virtual void OnRemoveUser(int userid, int channelid) = 0;
    virtual void OnAddChannel(int channelid) = 0;
    virtual void OnUpdateChannel(int channelid) = 0;
    virtual void OnRemoveChannel(int channelid) = 0;
    virtual void OnAddFile(int channelid, int fileid) = 0;
    virtual void OnRemoveFile(int channelid, int fileid) = 0;
    virtual void OnUserMessage(int userid, int msgid) = 0;
    virtual void OnChannelMessage(int channelid, int msgid) = 0;
    virtual void OnBroadcastMessage(int userid, int msgid) = 0;
    virtual void OnKicked() = 0;
    virtual void OnServerUpdate() = 0;
    virtual void OnJoinedChannel(int channelid) = 0;
    virtual void OnLeftChannel(int channelid) = 0;
    virtual void OnUserForwarded(int userid) = 0;
    // The text is valid only during the call.
    virtual void OnCommandError(int errnum, const std::wstring& message) = 0;
    virtual void OnListCommandCompleted() = 0;
    virtual void OnFileTransferBegin(int transferid) = 0;
    virtual void OnFileTransferCompleted(int transferid) = 0;
    virtual void OnFileTransferFailed(int transferid, int errnum) = 0;
    // Samples valid only during the call; count 0 means the user's voice stopped.
    virtual void OnUserAudioData(int userid, int samplerate, const int16_t* samples, int count) = 0;

protected:
    ~ClientListener() = default;
};

// How a file node reports to the client node, which passes each call on.
class FileTransferListener
{
public:
    virtual void OnFileTransferBegin(int transferid) = 0;
    virtual void OnFileTransferCompleted(int transferid) = 0;
    virtual void OnFileTransferFailed(int transferid, int errnum) = 0;

protected:
    ~FileTransferListener() = default;
};

} // namespace client
} // namespace velmoran

#endif
