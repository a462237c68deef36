#ifndef VELMORAN_LISTENERS_SERVERLISTENER_H
#define VELMORAN_LISTENERS_SERVERLISTENER_H

#include "server/BannedUser.h"
#include "server/ServerNodeListener.h"
#include "settings/ServerBan.h"
#include "settings/StaticChannel.h"
#include "settings/VelmoranSettings.h"

#include <string>

namespace velmoran {
namespace server {

// The daemon's listener: one information line in the server log for each
// user, text-message, file and administration event (channel events are not
// logged), and the server's state written back into the settings document on request.
class ServerListener : public ServerNodeListener
{
public:
    // `settings` must outlive the listener; it is not owned.
    explicit ServerListener(VelmoranSettings* settings);

    void OnUserConnected(const ServerUserPtr& user, const ACE_INET_Addr& peer) override;
    void OnUserLogin(const ServerUserPtr& user) override;
    void OnUserLoggedOut(const ServerUserPtr& user) override;
    void OnUserDisconnected(const ServerUserPtr& user) override;
    void OnUserDropped(const ServerUserPtr& user) override;
    void OnUserUpdated(const ServerUserPtr& user) override;
    void OnUserJoinChannel(const ServerUserPtr& user, const ServerChannelPtr& channel) override;
    void OnUserLeaveChannel(const ServerUserPtr& user, const ServerChannelPtr& channel) override;
    void OnUserTextMessage(const ServerUserPtr& from, const ServerUserPtr& to, const TextMessage& msg) override;
    void OnChannelTextMessage(const ServerUserPtr& from, const ServerChannelPtr& channel,
                              const TextMessage& msg) override;
    void OnBroadcastTextMessage(const ServerUserPtr& from, const TextMessage& msg) override;
    void OnFileUploaded(const ServerUserPtr& user, const ServerChannelPtr& channel, const ChannelFile& file) override;
    void OnFileDownloaded(const ServerUserPtr& user, const ServerChannelPtr& channel,
                          const ChannelFile& file) override;
    void OnFileDeleted(const ServerUserPtr& user, const ServerChannelPtr& channel, const ChannelFile& file) override;
    void OnAdminLogin(const ServerUserPtr& admin) override;
    void OnUserKicked(const ServerUserPtr& user, const ServerUserPtr& by) override;
    void OnAdminCommand(const ServerUserPtr& admin, const std::string& command, const PropertyMap& properties,
                        CmdError result) override;
    void OnUserBanned(const BannedUser& ban, const ServerUserPtr& by) override;
    void OnUserUnbanned(const std::string& address, const ServerUserPtr& by) override;
    // Copies the node's saved properties, static channels and bans into the
    // document and writes the file; false (and an error line) when the
    // file could not be written.
    bool OnSaveConfiguration(ServerNode& node) override;

private:
    VelmoranSettings* m_pSettings;
};

// Reads the settings file (creating it with the default content when it is
// missing or empty) and hands its values to a node that has not started.
// False only when an existing settings file cannot be read.
bool LoadSettings(ServerNode& node, const std::string& fileName, VelmoranSettings& settings);
// A start line about the server's state that a save put beside `fileName`
// (the settings file) while it had been edited by hand: whether it is newer
// or older than the settings file and what to do with it. Nothing when
// there is none.
void LogLeftServerState(const std::string& fileName);
// Makes the static channel tree level by level and registers its files.
void LoadChannels(ServerNode& node, const StaticChannels& channels);
// Numbers the node's channels 1, 2, 3 ... breadth first from `root`; with
// `onlyStatic` a channel that is not static is left out with its subtree.
void CollectStaticChannels(const ServerChannelPtr& root, StaticChannels& channels, bool onlyStatic);

ServerBan ConvertToServerBan(const BannedUser& user);
BannedUser ConvertToBannedUser(const ServerBan& ban);

// Whether a stored file's internal name names a file directly in the files
// root (no directory part, not "." or "..").
bool IsPlainFileName(const std::string& name);

} // namespace server
} // namespace velmoran

#endif
