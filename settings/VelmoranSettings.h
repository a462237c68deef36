#ifndef VELMORAN_SETTINGS_VELMORANSETTINGS_H
#define VELMORAN_SETTINGS_VELMORANSETTINGS_H

#include "settings/ClientRecords.h"
#include "settings/ServerBan.h"
#include "settings/StaticChannel.h"
#include "settings/XMLDocument.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran {

// The settings file: the server's "hosting" section (configuration, static
// channel tree, bans) and a client's sections, all under one root element.
// Getters give the key's default when its element is missing; setters change
// memory only, until SaveFile.
class VelmoranSettings : public XMLDocument
{
public:
    explicit VelmoranSettings(const std::string& rootName);
    ~VelmoranSettings() override;

    TiXmlElement* GetRootElement() override;
    // Never replaces a file that holds data. The name is remembered also when
    // the file cannot be made, so that later saves try it again.
    bool CreateFile(const std::string& fileName) override;
    // Replaces the whole document with the default content and saves it.
    bool CreateDefaultSettings();

    TiXmlElement* GetHostingElement();

    // The first element of the server's part that should hold a value (a
    // key, an entry of a channel, a file or a ban) but holds something else
    // too, or an entry with an attribute it does not carry: `element` gets
    // its path ("/kivvoip/hosting/motd"), `content` what it holds ("the
    // attribute lang"). False when every value stands alone.
    bool FindNonValue(std::string& element, std::string& content);

    // Server keys.
    std::string GetServerName();
    bool SetServerName(const std::string& name);
    std::string GetServerPassword();
    bool SetServerPassword(const std::string& password);
    std::string GetMotd();
    bool SetMotd(const std::string& motd);
    int GetLoginAttempts();
    bool SetLoginAttempts(int attempts);
    int GetHostPort();
    bool SetHostPort(int port);
    int GetSoundPort();
    bool SetSoundPort(int port);
    std::string GetBindIP();
    bool SetBindIP(const std::string& address);
    int GetMaxUsers();
    bool SetMaxUsers(int maxUsers);
    // Users logged in from one address at most; 0: no bound.
    int GetMaxUsersPerAddress();
    bool SetMaxUsersPerAddress(int maxUsers);
    bool GetShowAllUsers();
    bool SetShowAllUsers(bool enable);
    bool GetAllowChannelCreation();
    bool SetAllowChannelCreation(bool enable);
    bool GetAllowOperators();
    bool SetAllowOperators(bool enable);
    bool GetAllowChannelCommands();
    bool SetAllowChannelCommands(bool enable);
    bool GetAllowClientBroadcast();
    bool SetAllowClientBroadcast(bool enable);
    bool GetAllowSubscriptions();
    bool SetAllowSubscriptions(bool enable);
    int GetUserTimeout();
    bool SetUserTimeout(int seconds);
    bool GetAdminEnabled();
    bool SetAdminEnabled(bool enable);
    std::string GetAdminUsername();
    bool SetAdminUsername(const std::string& name);
    std::string GetAdminPassword();
    bool SetAdminPassword(const std::string& password);
    std::vector<std::string> GetAdminAccess();
    std::string GetOpMePassword();
    bool SetOpMePassword(const std::string& password);
    bool GetServerLogging();
    bool SetServerLogging(bool enable);
    // The log file's size bound, and how many older files its rotation keeps.
    std::int64_t GetLogFileSize();
    bool SetLogFileSize(std::int64_t bytes);
    int GetLogFiles();
    bool SetLogFiles(int files);
    std::int64_t GetChannelDiskQuota();
    bool SetChannelDiskQuota(std::int64_t bytes);
    std::string GetFilesRoot();
    bool SetFilesRoot(const std::string& directory);
    std::int64_t GetMaxDiskUsage();
    bool SetMaxDiskUsage(std::int64_t bytes);
    std::string GetRootTopic();
    bool SetRootTopic(const std::string& topic);
    std::string GetRootOpPassword();
    bool SetRootOpPassword(const std::string& password);
    std::int64_t GetRootDiskQuota();
    bool SetRootDiskQuota(std::int64_t bytes);
    int GetRootMaxUsers();
    bool SetRootMaxUsers(int maxUsers);
    bool GetAutoSave();
    bool SetAutoSave(bool enable);
    bool GetVoiceLogging();
    bool SetVoiceLogging(bool enable);
    bool GetHostOnStartup();
    bool SetHostOnStartup(bool enable);
    std::string GetPrivateKeyFile();
    std::string GetCertificateFile();

    // Static channel tree below the root channel.
    bool GetStaticChannels(StaticChannels& channels);
    bool SetStaticChannels(const StaticChannels& channels);
    TiXmlElement* GetStaticChannelElement(const std::string& path);

    // Bans.
    TiXmlElement* GetServerBansElement();
    int GetServerBanCount();
    bool GetServerBan(int index, ServerBan& ban);
    std::vector<ServerBan> GetServerBans();
    void AddServerBan(const ServerBan& ban);
    void ClearServerBans();
    void RemoveServerBan(const std::string& address);

    // Client: advanced.
    bool GetLowLevelMouseHook();
    bool SetLowLevelMouseHook(bool enable);
    bool GetMixerBoostBug();
    bool SetMixerBoostBug(bool enable);
    int GetMixerSelectInput();
    bool SetMixerSelectInput(int input);
    bool GetMixerAutoSelect();
    bool SetMixerAutoSelect(bool enable);

    // Client: events (texts name sound files).
    std::string GetEventServerLost();
    bool SetEventServerLost(const std::string& sound);
    std::string GetEventRemovedUser();
    bool SetEventRemovedUser(const std::string& sound);
    std::string GetEventNewMessage();
    bool SetEventNewMessage(const std::string& sound);
    std::string GetEventNewUser();
    bool SetEventNewUser(const std::string& sound);
    std::string GetEventTransferEnd();
    bool SetEventTransferEnd(const std::string& sound);
    std::string GetEventFilesUpdates();
    bool SetEventFilesUpdates(const std::string& sound);
    std::string GetEventChannelMessage();
    bool SetEventChannelMessage(const std::string& sound);
    std::string GetEventHotKeyPressed();
    bool SetEventHotKeyPressed(const std::string& sound);
    std::string GetEventUserStoppedTalking();
    bool SetEventUserStoppedTalking(const std::string& sound);
    std::string GetEventUserReturned();
    bool SetEventUserReturned(const std::string& sound);
    int GetEventMessageFlash();
    bool SetEventMessageFlash(int mode);
    int GetEventMessageVibrate();
    bool SetEventMessageVibrate(int mode);
    bool GetSpeechEvents();
    bool SetSpeechEvents(bool enable);

    // Client: compression.
    bool GetVoiceGain();
    bool SetVoiceGain(bool enable);
    bool GetDenoise();
    bool SetDenoise(bool enable);
    int GetPlaybackMode();
    bool SetPlaybackMode(int mode);
    int GetGainLevel();
    bool SetGainLevel(int level);
    int GetComplexity();
    bool SetComplexity(int complexity);
    int GetQuality();
    bool SetQuality(int quality);
    int GetBandMode();
    bool SetBandMode(int mode);

    // Client: sound system.
    bool GetAutoPositioning();
    bool SetAutoPositioning(bool enable);
    int GetSoftGainLevel();
    bool SetSoftGainLevel(int level);
    int GetVolume();
    bool SetVolume(int volume);
    int GetMixerInput();
    bool SetMixerInput(int input);
    int GetOutputDriver();
    bool SetOutputDriver(int driver);
    int GetInputDriver();
    bool SetInputDriver(int driver);
    int GetOutputSystem();
    bool SetOutputSystem(int system);

    // Client: connection.
    bool GetAlwaysForward();
    bool SetAlwaysForward(bool enable);
    bool GetAutoJoinRoot();
    bool SetAutoJoinRoot(bool enable);
    bool GetReconnect();
    bool SetReconnect(bool enable);
    bool GetAutoConnect();
    bool SetAutoConnect(bool enable);
    int GetClientSoundPort();
    bool SetClientSoundPort(int port);
    int GetClientPort();
    bool SetClientPort(int port);

    // Client: window.
    bool GetCloseTransferDialog();
    bool SetCloseTransferDialog(bool enable);
    std::string GetLanguageFile();
    bool SetLanguageFile(const std::string& fileName);
    bool GetMessageTimestamp();
    bool SetMessageTimestamp(bool enable);
    bool GetQuitClearChannels();
    bool SetQuitClearChannels(bool enable);
    bool GetJoinDoubleClick();
    bool SetJoinDoubleClick(bool enable);
    bool GetShowUserCount();
    bool SetShowUserCount(bool enable);
    bool GetAlwaysOnTop();
    bool SetAlwaysOnTop(bool enable);
    bool GetMessagePopup();
    bool SetMessagePopup(bool enable);
    // Leaves each missing value as it was; false when there is no font.
    bool GetFont(FontSetting& font);
    bool SetFont(const FontSetting& font);

    // Client: general.
    bool GetIdleDisableVoiceActivation();
    bool SetIdleDisableVoiceActivation(bool enable);
    int GetInactivityDelay();
    bool SetInactivityDelay(int delay);
    bool GetPreventStandby();
    bool SetPreventStandby(bool enable);
    bool GetXShouldClose();
    bool SetXShouldClose(bool enable);
    int GetVoiceActivationLevel();
    bool SetVoiceActivationLevel(int level);
    bool GetVoiceActivated();
    bool SetVoiceActivated(bool enable);
    bool GetPushToTalk();
    bool SetPushToTalk(bool enable);
    bool GetMinimizeToTray();
    bool SetMinimizeToTray(bool enable);
    bool GetStartMinimized();
    bool SetStartMinimized(bool enable);
    std::string GetNickname();
    bool SetNickname(const std::string& nickname);
    // True whenever the element exists.
    bool GetHotKey(HotKeySetting& hotKey);
    bool SetHotKey(const HotKeySetting& hotKey);

    // Client: main window.
    bool GetShowDirectConnectDialog();
    bool SetShowDirectConnectDialog(bool enable);
    // Leaves each missing value as it was; false when there is none.
    bool GetWindowPlacement(WindowPlacement& placement);
    bool SetWindowPlacement(const WindowPlacement& placement);

    // Client: shortcuts; a reader is true only when all five values exist.
    bool GetLowerGainKey(HotKeySetting& hotKey);
    bool SetLowerGainKey(const HotKeySetting& hotKey);
    bool GetIncreaseGainKey(HotKeySetting& hotKey);
    bool SetIncreaseGainKey(const HotKeySetting& hotKey);
    bool GetMuteAllKey(HotKeySetting& hotKey);
    bool SetMuteAllKey(const HotKeySetting& hotKey);
    bool GetLowerVolumeKey(HotKeySetting& hotKey);
    bool SetLowerVolumeKey(const HotKeySetting& hotKey);
    bool GetIncreaseVolumeKey(HotKeySetting& hotKey);
    bool SetIncreaseVolumeKey(const HotKeySetting& hotKey);
    bool GetVoiceActKey(HotKeySetting& hotKey);
    bool SetVoiceActKey(const HotKeySetting& hotKey);

    // Client: recently used servers (no names).
    int GetLatestHostsCount();
    bool GetLatestHost(int index, HostEntry& host);
    bool AddLatestHost(const HostEntry& host);
    bool RemoveLatestHost(const HostEntry& host);

    // Client: named servers.
    int GetHostManagerEntryCount();
    bool GetHostManagerEntry(int index, HostEntry& host);
    bool FindHostManagerEntry(const std::string& name, HostEntry& host);
    bool AddHostManagerEntry(const HostEntry& host);
    bool RemoveHostManagerEntry(const std::string& name);

private:
    // The first child element `name` of the root, appended when missing.
    TiXmlElement* GetSection(const char* name);
    // The same, never created.
    TiXmlElement* FindSection(const char* name);

    std::string ReadString(const char* section, const char* key, const char* defaultValue);
    int ReadInteger(const char* section, const char* key, int defaultValue);
    std::int64_t ReadInteger64(const char* section, const char* key, std::int64_t defaultValue);
    bool ReadBoolean(const char* section, const char* key, bool defaultValue);
    bool WriteString(const char* section, const char* key, const std::string& value);
    bool WriteInteger(const char* section, const char* key, int value);
    bool WriteInteger64(const char* section, const char* key, std::int64_t value);
    bool WriteBoolean(const char* section, const char* key, bool value);

    bool GetShortcut(const char* key, HotKeySetting& hotKey);
    bool SetShortcut(const char* key, const HotKeySetting& hotKey);

    std::string m_rootName;
};

} // namespace velmoran

#endif
