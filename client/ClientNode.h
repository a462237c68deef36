#ifndef VELMORAN_CLIENT_CLIENTNODE_H
#define VELMORAN_CLIENT_CLIENTNODE_H

#include "client/ChannelProperties.h"
#include "client/ClientChannel.h"
#include "client/ClientListener.h"
#include "client/ClientStreamHandler.h"
#include "client/ClientUser.h"
#include "client/EncoderThread.h"
#include "client/FileTransfers.h"
#include "client/WaveFileTransmission.h"
#include "client/ServerInfo.h"
#include "client/ServerMirror.h"
#include "client/sound/SoundSystem.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexPreprocessor.h"
#include "client/sound/TalkingUsers.h"
#include "client/SoundProperties.h"
#include "client/UdpConnector.h"
#include "client/UdpKeepAlive.h"
#include "core/IDGenerator.h"
#include "core/PacketHandler.h"
#include "core/StreamHandler.h"
#include "core/TextMessage.h"
#include "core/TimerHandler.h"

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/Lock.h>
#include <ace/SOCK_Connector.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ACE_Reactor;

namespace velmoran {
namespace client {

// Subscription bits of subscribe and unsubscribe.
enum Subscription
{
    SUBSCRIBE_AUDIO = 1,
    SUBSCRIBE_USER_MSG = 2,
    SUBSCRIBE_CHANNEL_MSG = 4,
    SUBSCRIBE_BROADCAST_MSG = 8
};

// The client engine's centre: one command connection and one UDP socket to
// one server, the mirror of its channels and users, and the sound settings.
//
// Threads: the host calls the public operations from its own threads; the
// reactor's thread runs every network callback and timer, and is the only
// one that changes the mirror. The reactor lock (GetReactorLock, the
// reactor's own token, recursive) guards the mirror for the host threads'
// lookups and the locked operations; a host thread holding it
// keeps the reactor thread from dispatching. Events go to the ClientListener
// on the thread that found them, mostly after the lock is let go (the
// reactor thread holds the token while it dispatches, though). One rule for
// the members' playback: what the reactor owns (their playback, hellos and
// keep-alives) changes under the lock; their devices open and close only on
// the stream opener's thread (a device can block), which raises their talking
// events.
//
// The node outlives nothing: the owner disconnects it, then destroys it
// before the reactor.
class ClientNode : public PacketListener,
                   public StreamListener,
                   public EncoderListener,
                   public TimerListener,
                   public velmoran::sound::AudioAcceptor,
                   public TalkingListener
{
public:
    // Timer ids of the node.
    enum
    {
        TIMER_TCP_KEEPALIVE = 1,
        TIMER_UDP_SILENCE = 4,
        TIMER_ONE_SECOND = 5,
        TIMER_WAVEFILE = 6,
        TIMER_SOUND_WATCHDOG = 7,
        TIMER_VOICE_ROUTE = 8
    };

    static constexpr int DEFAULT_PING_INTERVAL = 30;
    static constexpr int DEFAULT_SERVER_TIMEOUT = 180;
    // A welcome accepted and the server's acknowledgement must come within this.
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
    // A peer that does not answer its hellos this long gets our voice through the server.
    static constexpr std::chrono::seconds PEER_HELLO_TIMEOUT{3};
    // Longer than this without any datagram reopens the UDP socket.
    static constexpr std::chrono::seconds UDP_SILENCE_LIMIT{13};
    // How long the node's end waits for its members' devices to close.
    static constexpr std::chrono::milliseconds CLOSE_DEVICES_WAIT{1500};
    static const ACE_Time_Value UDP_SILENCE_CHECK_INTERVAL;
    // An unfinished line longer than this ends the connection.
    static constexpr size_t MAX_LINE_LENGTH = 0x10000;
    // The server's lines are read this much a reactor pass, so that a full
    // server's login burst leaves the host's calls their turns between reads.
    static constexpr size_t COMMAND_READ_SIZE = 0x1000;
    static const wchar_t* const PROTOCOL_VERSION;
    static const wchar_t* const OLDEST_SERVER_PROTOCOL;
    static constexpr int MAX_CLIENT_ID = 0x7fff;
    // Senders the mirror knows only from their messages, kept at most.
    static constexpr size_t MAX_STRANGERS = ServerMirror::MAX_STRANGERS;

    // Sound runs on `sound` (null: the process's default over PortAudio).
    ClientNode(const std::wstring& version, ACE_Reactor* reactor, ClientListener* listener,
               velmoran::sound::SoundSystem* sound = nullptr);
    virtual ~ClientNode();

    ClientNode(const ClientNode&) = delete;
    ClientNode& operator=(const ClientNode&) = delete;

    ACE_Lock& GetReactorLock();
    ACE_Reactor* GetReactor() const { return m_pReactor; }

    // Connection -------------------------------------------------------------

    // Starts connecting; false when connecting or connected already, without
    // an initialised sound system, or when the attempt cannot start. Ports:
    // the low 16 bits; bindIp in host order, 0 for any. Locked.
    bool Connect(const std::wstring& address, int tcpPort, int udpPort, int localTcpPort, int localUdpPort,
                 uint32_t bindIp);
    // Drops the connection and the whole mirror; raises nothing. Takes the
    // lock; from a host thread, the caller must not hold it: the mirror is
    // emptied on the reactor thread, and the call returns once it is.
    void Disconnect();

    bool IsConnected() const { return m_bConnected; }
    bool IsConnecting() const { return m_bConnecting; }
    bool IsLoggedIn() const { return m_bLoggedIn; }
    int GetUserID() const { return m_nUserID; }

    // Takes the lock: the voice route changes with it.
    void SetForwardToAll(bool forward);
    bool GetForwardToAll() const { return m_bForwardToAll; }

    uint32_t GetBytesSent() const { return m_nUdpBytesSent; }
    uint32_t GetBytesReceived() const { return m_nUdpBytesReceived; }

    // Seconds between pings, at least 1; restarts the ping timer when connecting or connected.
    void SetTcpKeepAliveInterval(int seconds);
    int GetTcpKeepAliveInterval() const { return m_nPingInterval; }
    // Seconds of silence from the server (no pong and no keep-alive) before
    // the connection counts as lost; at least 1.
    void SetServerTimeout(int seconds);
    int GetServerTimeout() const { return m_nServerTimeout; }
    // The keep-alive round on UDP (10 s by default); for tests and slow links.
    void SetUdpKeepAliveInterval(const ACE_Time_Value& interval);

    // False until the server has answered on UDP. Locked.
    bool GetServerProperties(ServerInfo& info);

    // Mirror -----------------------------------------------------------------

    // Lookups, locked; null when nothing matches.
    clientchannel_t GetRootChannel();
    clientchannel_t GetMyChannel();
    clientchannel_t GetChannel(int channelid);
    clientuser_t GetUser(int userid);
    // The users the mirror holds, strangers included. Locked.
    size_t GetUserCount();
    // The parent's id: 0 for the root, -1 for a channel not known. Locked.
    int GetChannelParentID(int channelid);
    // A user's or channel's record as the mirror last changed it; false for
    // an id not known. Without the reactor lock: a host's question never
    // waits for a burst of lines.
    bool GetUserRecord(int userid, UserRecord& record) const { return m_mirror.GetRecords().GetUser(userid, record); }
    bool GetChannelRecord(int channelid, ChannelRecord& record) const
    {
        return m_mirror.GetRecords().GetChannel(channelid, record);
    }
    // The own channel's id, 0 for none; without the reactor lock.
    int GetMyChannelID() const { return m_mirror.GetMyChannelId(); }
    // The root's id, 0 for none; without the reactor lock.
    int GetRootChannelID() const { return m_mirror.GetRecords().GetRootChannelId(); }
    // The id of the channel at a path (0 for none) and a file of any channel
    // by its id, from the records: without the reactor lock.
    int GetChannelIDByPath(const std::wstring& path) const { return m_mirror.GetRecords().FindChannelByPath(path); }
    bool GetFileRecord(int fileid, ChannelFile& file) const { return m_mirror.GetRecords().GetFile(fileid, file); }
    // The id of the file at `index` of the channel's own files. Locked.
    bool GetChannelFileID(int channelid, int index, int& fileid);
    // Takes a broadcast message out (once). Locked.
    bool GetBroadcastMessage(int msgid, TextMessage& msg);

    // Path walkers; callers hold the lock. Names compare ignoring case.
    clientchannel_t WalkChannelPath(const clientchannel_t& start, const std::vector<std::wstring>& names);
    clientchannel_t GetChannelFromPath(const clientchannel_t& start, const std::wstring& path);

    // The channels by id follow the tree: in on every add, out with the
    // removed channel's subtree. Callers hold the lock.
    void IndexChannel(const clientchannel_t& channel);
    void UnindexChannel(const clientchannel_t& channel);
    // The one place user objects are made: the user of that id, made and
    // mirrored (reporting to the node's listener) when there is none.
    // Callers hold the lock.
    clientuser_t FindOrCreateUser(int userid);
    // A sender first met in a message: made, or heard again, as a stranger;
    // past MAX_STRANGERS the least recently heard one is forgotten.
    clientuser_t TouchStranger(int userid, int admin);
    // The user is announced now (adduser, loggedin) or gone: no stranger any more.
    void ForgetStranger(int userid);

    // Forget what the own user's channel (or the whole server) held. On the
    // reactor thread; callers hold the lock.
    void ClearChannel(const clientchannel_t& channel);
    void ClearAll();

    // Commands ---------------------------------------------------------------
    // Each returns false when the line could not be queued (not connected,
    // queue full). Lines are never logged: some carry passwords.

    // One complete line, CR LF included.
    bool SendCommand(const std::wstring& line);
    bool DoLogin(const std::wstring& nickname, const std::wstring& serverpassword);
    bool DoLogout();
    bool DoJoinChannel(const std::wstring& channel, const std::wstring& password, const std::wstring& topic,
                       const std::wstring& oppassword);
    bool DoLeaveChannel();
    bool DoChangeNick(const std::wstring& nickname);
    bool DoChangeStatus(int statusmode, const std::wstring& statusmessage);
    bool DoDeleteFile(const std::wstring& channel, const std::wstring& filename);
    bool DoBroadcastMessage(const std::wstring& content);
    bool DoUserMessage(int userid, const std::wstring& content);
    bool DoChannelMessage(const std::wstring& content);
    // Subscription bits (Subscription).
    bool DoUserSubscribe(int userid, int subscriptions);
    bool DoUserUnsubscribe(int userid, int subscriptions);
    bool DoKickUser(int userid);
    bool DoChannelOp(int userid);
    bool DoPing();

    // File transfers (ClientNodeFiles.cpp) -------------------------------------
    // Registrations go out only while logged in; the answers come back in
    // order and each accepted one becomes a transfer of its own.

    // Registers an upload of the local file under the part of its path after
    // the last backslash or slash. False when not logged in, when the file
    // cannot be read, or when the line could not be queued. Locked.
    bool DoSendFile(const std::wstring& localfile, const std::wstring& channel);
    // Registers a download to `localfile`, which must not exist unless
    // `replace` is set. Locked.
    bool DoRecvFile(const std::wstring& localfile, const std::wstring& filename, const std::wstring& channel,
                    bool replace = false);
    // The transfer's record and bytes moved; a completed transfer is
    // answered once and then forgotten. Without the reactor lock: the
    // transfers keep a lock of their own and each its progress.
    bool GetFileTransfer(int transferid, ServerFileTransfer& transfer, int64_t& transferred);
    // Ends the transfer and forgets it; raises nothing. Locked.
    bool CancelFileTransfer(int transferid);

    // Wave-file source (ClientNodeWaveFile.cpp) ----------------------------------

    // Plays a wave file into the channel in place of the microphone, one
    // capture buffer per timer tick; with `echo` the own playback hears it.
    // False when a file plays already, without a sound system or the own
    // user, or when the file cannot be read or converted (the microphone
    // stays on then). Locked.
    bool StartTransmittingWaveFile(const std::wstring& path, bool echo);
    // Ends the file and gives the microphone back. Locked.
    void StopTransmittingWaveFile(bool cancelTimer = true);
    bool IsTransmittingWaveFile() const { return m_soundprop.wavefiletransmitting; }

    // Sound ------------------------------------------------------------------

    // Sound operations never run under the reactor lock on the caller's
    // side: they stop and close audio streams, whose callbacks may wait for it.

    // Opens capture (none for sound system 0), makes the sound group and
    // starts the encoder. False on bad values or while a sound system runs
    // (close or restart it); when the devices cannot be used, false.
    bool InitSoundSystem(int soundSystem, int inputDevice, int outputDevice, int bandMode, int channels,
                         int quality, int complexity);
    void CloseSoundSystem();
    // Closes and opens again on other devices, keeping the codec; the
    // members of the own channel get new streams.
    bool RestartSoundSystem(int soundSystem, int inputDevice, int outputDevice);
    bool IsSoundInitialized() const { return m_bSoundInitialized; }
    // The running encoder's complexity, 0 to 5; false for another value or
    // without a sound system.
    bool SetEncoderComplexity(int complexity);
    int GetSoundSystem() const { return m_soundprop.soundsystem; }
    int GetInputDevice() const { return m_soundprop.inputdeviceid; }
    int GetOutputDevice() const { return m_soundprop.outputdeviceid; }
    int GetSampleRate() const { return m_soundprop.samplerate; }
    int GetSamplesPerBuffer() const { return m_soundprop.framesperbuffer; }

    // Prepares the playback of the own channel's members anew in the new mode. Locked.
    void SetPlaybackMode(int mode);
    int GetPlaybackMode() const { return m_soundprop.playbackmode; }
    bool SetMasterVolume(int volume);
    int GetMasterVolume();
    bool SetMuteAll(bool mute);
    bool GetMuteAll();
    int GetCurrentInputLevel();
    void SetVoiceActivated(bool enable);
    bool GetVoiceActivated() const { return m_soundprop.voiceactivated; }
    void SetVoiceActivationLevel(int level);
    int GetVoiceActivationLevel();
    void StartTransmitting();
    void StopTransmitting();
    bool IsTransmitting();
    bool SetDenoising(bool enable);
    bool GetDenoising();
    void SetVoiceGainLevel(int gainPerMille);
    int GetVoiceGainLevel();
    bool EnableAGC(bool enable);
    bool IsAGCEnabled();
    bool SetAGCSettings(int gainLevel, int maxIncrement, int maxDecrement, int maxGain);
    bool GetAGCSettings(int& gainLevel, int& maxIncrement, int& maxDecrement, int& maxGain);

    // The voice of a user of the node's sound group, on the talking-users
    // thread: handed to the listener as it is.
    void OnTalk(int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count) override;
    int32_t GetSoundGroupID() override { return m_soundprop.soundgroupid; }

    // Prepares a user's playback and starts the hellos to it, or ends both.
    // Callers hold the lock, whichever thread they are on: these change what
    // the reactor owns and never wait for a device (the stream opener opens a
    // member's device when its voice comes and closes it when the talk ends).
    void OpenUserStreams(const clientuser_t& user);
    void CloseUserStreams(const clientuser_t& user);
    // Ends a user's streams as it leaves m_users. The opener may still hold
    // it, in a device open the sound server never answers: its events must
    // not reach the listener once the node is gone, so it is remembered
    // until it ends. Callers hold the lock.
    void LetGoOfUser(const clientuser_t& user);
    // Stops the hellos and keep-alives to a user; callers hold the lock.
    void RemoveUserDestinations(int userid);

    // UDP (ClientNodeUdp.cpp) ------------------------------------------------

    void ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from) override;
    int SendPacket(const char* data, int len, const ACE_INET_Addr& to) override;
    // Reopens the socket and restarts the hellos to the server. Locked.
    void ResetUdpConnection();
    // One packet of the own voice, from the encoder thread: to the server
    // for the channel, or to each member, by the mirror's voice route (no lock).
    void OnEncodedAudio(const char* data, int32_t len) override;
    // One buffer of captured samples, from the capture thread.
    void OnCapturedAudio(const int16_t* samples, int32_t count) override;

    // Reactor callbacks ------------------------------------------------------

    void OnOpened() override {}
    void OnClosed() override;
    void OnReceive(const char* data, int len, bool& keep) override;
    void OnSendReady() override {}
    int OnTimer(int timerId, int userData) override;

protected:
    typedef void (ClientNode::*LineHandler)(const std::wstring& line);
    struct LineDispatch
    {
        const wchar_t* name;
        LineHandler handler;
    };
    static const LineDispatch LINE_HANDLERS[];

    void ProcessCommand(const std::string& line);

    // Connection lines.
    void HandleQuit(const std::wstring& line);
    void HandleWelcome(const std::wstring& line);
    void HandleAccepted(const std::wstring& line);
    void HandleYouAre(const std::wstring& line);
    void HandleServerUpdate(const std::wstring& line);
    void HandlePong(const std::wstring& line);
    void HandleKicked(const std::wstring& line);
    void HandleError(const std::wstring& line);
    void HandleOk(const std::wstring& line);
    void HandleDone(const std::wstring& line);

    // Mirror lines (ClientNodeMirror.cpp).
    void HandleLoggedIn(const std::wstring& line);
    void HandleLoggedOut(const std::wstring& line);
    void HandleAddUser(const std::wstring& line);
    void HandleUpdateUser(const std::wstring& line);
    void HandleRemoveUser(const std::wstring& line);
    void HandleAddChannel(const std::wstring& line);
    void HandleUpdateChannel(const std::wstring& line);
    void HandleRemoveChannel(const std::wstring& line);
    void HandleJoined(const std::wstring& line);
    void HandleLeft(const std::wstring& line);
    void HandleAddFile(const std::wstring& line);
    void HandleRemoveFile(const std::wstring& line);
    void HandleMessageDeliver(const std::wstring& line);

    // File lines (ClientNodeFiles.cpp).
    void HandleFileAccepted(const std::wstring& line);
    void HandleFileRejected(const std::wstring& line);
    void HandleOpenStream(const std::wstring& line);
    void HandleCloseStream(const std::wstring& line);

    // UDP packets (ClientNodeUdp.cpp), on the reactor thread.
    void HandleHelloPacket(int source, const ACE_INET_Addr& from);
    void HandleAckPacket(int source, int packetProtocol, const ACE_INET_Addr& from);
    void HandleKeepAlivePacket(int source, const ACE_INET_Addr& from);
    void HandleKeepAliveReply(int source, const ACE_INET_Addr& from);
    // Whether a datagram that names the server as its source came from it.
    bool IsFromServer(const ACE_INET_Addr& from) const;
    // Whether it came from the address the server gave for that user.
    bool IsFromUser(int userid, const ACE_INET_Addr& from);
    void HandleAudioPacket(const char* data, int len, const ACE_INET_Addr& from);
    void HandleCryptAudioPacket(const char* data, int len);

    void OnOneSecondTimer();
    void OnSoundWatchdogTimer();
    void OnUdpSilenceTimer();
    long ScheduleTimer(int timerId, const ACE_Time_Value& delay, const ACE_Time_Value& interval);
    void CancelTimer(long& timerId);
    void StartUdpSilenceTimer();
    // Publishes the mirror's voice route when it changed; on the reactor
    // thread, which takes the lock then.
    void PublishVoiceRoute();
    // Disconnect's part outside the mirror, under the lock: false when
    // neither connecting nor connected.
    bool DropConnection(std::vector<FileTransfers::FileNodePtr>& released);
    // Drops registrations and transfers on disconnect; the file nodes come
    // back to be let go once the lock is released.
    void ClearFileTransfers(std::vector<FileTransfers::FileNodePtr>& released);

    // One block of the wave file, on the reactor thread; -1 ends the timer.
    int OnWaveFileTimer();

    // The user's playback on the node's device, in the node's mode; callers hold the lock.
    void PrepareUserPlayback(const clientuser_t& user);

    // The sound settings the reactor reads when members come: set together
    // under the lock.
    struct DeviceProperties
    {
        int soundsystem;
        int inputdeviceid;
        int outputdeviceid;
        int framesperbuffer;
        int samplerate;
        int channels;
    };
    void SetDeviceProperties(const DeviceProperties& values);
    velmoran::sound::SoundSystem* Sound() const
    {
        return m_pSoundSystem ? m_pSoundSystem : velmoran::sound::SoundSystem::Instance();
    }

    // The codec values the login announces: the encoder's.
    struct LoginCodec
    {
        int bandmode = -1;
        int framesize = -1;
        int encodedframesize = -1;
        int framesperpacket = -1;
        bool valid = false;
    };
    LoginCodec GetLoginCodec() const;

    // The text of a line property converted for the UTF-8 mirror.
    static std::string ToMirror(const std::wstring& text);

    // A server line with an id or size out of range is not taken; the first
    // of a connection is logged.
    void NoteMalformedLine(const std::wstring& line, const wchar_t* key);

    // The capture, encoder, talking-users and reactor threads reach the node through
    // these members, not its own bases: a subclass's destructor re-points
    // those while a callback may still run, before ~ClientNode can stop the
    // threads.
    class CaptureRelay : public velmoran::sound::AudioAcceptor
    {
    public:
        explicit CaptureRelay(ClientNode& node) : m_node(node) {}
        void OnCapturedAudio(const int16_t* samples, int32_t count) override
        {
            m_node.ClientNode::OnCapturedAudio(samples, count);
        }

    private:
        ClientNode& m_node;
    };
    class EncodedRelay : public EncoderListener
    {
    public:
        explicit EncodedRelay(ClientNode& node) : m_node(node) {}
        void OnEncodedAudio(const char* data, int32_t len) override { m_node.ClientNode::OnEncodedAudio(data, len); }

    private:
        ClientNode& m_node;
    };
    class TalkRelay : public TalkingListener
    {
    public:
        explicit TalkRelay(ClientNode& node) : m_node(node) {}
        void OnTalk(int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count) override
        {
            m_node.ClientNode::OnTalk(userID, sampleRate, samples, count);
        }
        int32_t GetSoundGroupID() override { return m_node.ClientNode::GetSoundGroupID(); }

    private:
        ClientNode& m_node;
    };
    // The reactor's timers likewise (the sound watchdog fires every second).
    class TimerRelay : public TimerListener
    {
    public:
        explicit TimerRelay(ClientNode& node) : m_node(node) {}
        int OnTimer(int timerId, int userData) override { return m_node.ClientNode::OnTimer(timerId, userData); }

    private:
        ClientNode& m_node;
    };
    CaptureRelay m_captureRelay{*this};
    EncodedRelay m_encodedRelay{*this};
    TalkRelay m_talkRelay{*this};
    TimerRelay m_timerRelay{*this};

    ACE_Connector<ClientStreamHandler, ACE_SOCK_Connector> m_connector;
    std::string m_recvBuffer;
    PacketHandler m_packetHandler;
    ClientStreamHandler* m_pConnection;
    ACE_Reactor* m_pReactor;
    std::atomic<bool> m_bConnecting;
    std::atomic<bool> m_bConnected;
    std::atomic<bool> m_bLoggedIn;
    std::atomic<uint16_t> m_nAudioPacketCounter;
    std::atomic<uint32_t> m_nUdpBytesSent;
    std::atomic<uint32_t> m_nUdpBytesReceived;
    ServerInfo m_serverinfo;
    // Users let go of that may still live on the opener's threads; the
    // ended ones are dropped as the list doubles.
    std::vector<std::weak_ptr<ClientUser>> m_departedUsers;
    size_t m_departedPruneAt = 0;
    std::atomic<bool> m_malformedLogged{false};
    // Changed only on the reactor thread.
    ServerMirror m_mirror{m_pReactor};
    std::atomic<int> m_nUserID;
    std::atomic<bool> m_bForwardToAll;
    UdpConnector m_udpConnector;
    std::recursive_mutex m_sendMutex;
    long m_nTcpKeepAliveTimerID;
    long m_nUdpSilenceTimerID;
    long m_nOneSecondTimerID;
    // While the sound system runs: notices a capture device that went away.
    long m_nSoundWatchdogTimerID = -1;
    // Armed while changes of the voice route wait to be published.
    long m_nVoiceRouteTimerID = -1;
    std::atomic<bool> m_bSoundDeviceLost{false};
    std::atomic<int> m_nPingInterval;
    std::atomic<int> m_nServerTimeout;
    UdpKeepAlive m_udpKeepAlive;
    // Null: the process's default, taken at the first use (the library starts then).
    velmoran::sound::SoundSystem* m_pSoundSystem;
    std::atomic<bool> m_bSoundInitialized;
    velmoran::client::SpeexEncoder m_encoder;
    velmoran::client::SpeexPreprocessor m_preprocessor;
    EncoderThread m_encoderThread;
    SoundProperties m_soundprop;
    std::atomic<int> m_nTcpSilence;
    std::atomic<int> m_nUdpSilence;
    std::chrono::steady_clock::time_point m_lastUdpPacket;
    ACE_INET_Addr m_localTcpAddr;
    ACE_INET_Addr m_localUdpAddr;
    IDGenerator m_idGenerator;
    std::wstring m_version;
    ClientListener* const m_pListener;
    // When Connect started, and whether a welcome was accepted since.
    std::chrono::steady_clock::time_point m_connectStarted;
    bool m_bWelcomeAccepted;
    // Set while Connect itself runs the connector.
    bool m_bInConnect;
    // The wave file playing, if any: used under the lock and on the reactor thread.
    std::shared_ptr<WaveFileTransmission> m_wavefile;
    // Registrations and transfers; last, so its file nodes stop first.
    FileTransfers m_fileTransfers{m_pListener};
};

} // namespace client
} // namespace velmoran

#endif
