// IDatabase: the only door to durable state of one virtual server (or the server's default
// database). Any thread may call it; implementations serialise every operation themselves.
// Owned through std::shared_ptr by the Server and the virtual servers; the last holder ends it.
//
// Errors: a failure throws std::runtime_error with a "SQLite error in [" or "Exec failed [" text;
// no operation reports one in its return value. What is simply not there is no failure:
// std::nullopt, an empty list, false or -1 where the operation says so. Reads check their
// preparation but not their steps, so a read that fails once running ends its list early or
// finds nothing. VirtualServer.h says where a failure is caught and how each door answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/Records.h"

namespace Brimwell::DB {

class IDatabase {
public:
    virtual ~IDatabase() = default;

    virtual void Open() = 0;
    // Steps of Open, run with the instance lock already held; they take no lock themselves.
    virtual void CreateSchema() = 0;
    virtual void RunMigrations(int fromVersion) = 0;
    virtual int GetSchemaVersion() = 0;

    // Identities
    virtual std::optional<User> GetUserById(int64_t id) = 0;
    virtual std::optional<User> GetUserByIdentifier(const std::string& identifier) = 0;
    virtual int64_t SaveUser(const User& user) = 0;
    virtual void UpdateUserNickname(int64_t id, const std::string& nickname) = 0;
    virtual void UpdateUserRole(int64_t id, int32_t role) = 0;

    // Server settings
    virtual ServerSettings GetServerSettings() = 0;
    virtual void SaveServerSettings(const ServerSettings& settings) = 0;

    // Channels
    virtual std::vector<Channel> GetChannels() = 0;
    virtual std::optional<Channel> GetChannel(int64_t id) = 0;
    virtual int64_t SaveChannel(const Channel& channel) = 0;
    virtual void UpdateChannel(const Channel& channel) = 0;
    virtual void DeleteChannel(int64_t id) = 0;
    virtual int64_t IncrementChannelMessageCount(int64_t id) = 0;
    // Raises the stored counts of several channels in one transaction; a channel that has no
    // row (deleted meanwhile) is skipped and gets none.
    virtual void AddChannelMessageCounts(const std::vector<MessageCountIncrement>& increments) = 0;
    virtual std::optional<std::string> GetChannelContent(int64_t channelId) = 0;
    virtual void SetChannelContent(int64_t channelId, const std::string& json) = 0;

    // Groups and permissions
    virtual std::vector<ServerGroup> GetServerGroups() = 0;
    virtual std::optional<ServerGroup> GetServerGroup(int64_t id) = 0;
    virtual int64_t SaveServerGroup(const ServerGroup& group) = 0;
    virtual std::vector<ChannelGroup> GetChannelGroups() = 0;
    virtual int64_t SaveChannelGroup(const ChannelGroup& group) = 0;
    virtual void AssignUserToServerGroup(int64_t userId, int64_t groupId) = 0;
    virtual void RemoveUserFromServerGroup(int64_t userId, int64_t groupId) = 0;
    virtual std::vector<int64_t> GetUserServerGroups(int64_t userId) = 0;
    virtual std::vector<Permission> GetPermissionsFor(const std::string& targetType, int64_t targetId) = 0;
    virtual std::vector<Permission> GetAllPermissions() = 0;
    virtual int64_t SavePermission(const Permission& permission) = 0;
    virtual void DeletePermission(int64_t id) = 0;

    // Privilege keys
    virtual bool IsPrivilegeKeyValid(const std::string& token) = 0;
    virtual std::optional<PrivilegeKey> GetPrivilegeKey(const std::string& token) = 0;
    virtual int64_t CreatePrivilegeKey(const PrivilegeKey& key) = 0;
    virtual void MarkPrivilegeKeyUsed(const std::string& token) = 0;
    virtual std::vector<PrivilegeKey> GetPrivilegeKeysByType(const std::string& type, bool onlyUnused) = 0;
    virtual std::vector<PrivilegeKey> ListPrivilegeKeys() = 0;
    virtual void RevokePrivilegeKey(int64_t id) = 0;

    // Registered accounts
    virtual std::optional<RegisteredUser> GetRegisteredUserByName(const std::string& username) = 0;
    virtual std::optional<RegisteredUser> GetRegisteredUserById(int64_t id) = 0;
    virtual std::optional<RegisteredUser> GetRegisteredUserByToken(const std::string& sessionToken) = 0;
    virtual int64_t RegisterUser(const RegisteredUser& user) = 0;  // -1 when the name is taken
    virtual bool UpdateRegisteredUserToken(int64_t id, const std::string& token) = 0;
    virtual bool UpdateRegisteredUserRole(int64_t id, int32_t role) = 0;

    // Direct messages
    virtual int64_t SavePrivateMessage(const PrivateMessage& message) = 0;
    virtual std::vector<PrivateMessage> GetPrivateMessages(int64_t userA, int64_t userB, int32_t limit) = 0;
    virtual void MarkMessagesRead(int64_t receiverId, int64_t senderId) = 0;

    // Bot tokens
    virtual std::optional<BotToken> GetBotToken(const std::string& token) = 0;
    virtual int64_t SaveBotToken(const BotToken& token) = 0;
    virtual void UpdateBotTokenLastUsed(int64_t id) = 0;
    virtual std::vector<BotToken> ListBotTokens() = 0;
    virtual void DeleteBotToken(int64_t id) = 0;

    // Channel order, bans, settings
    virtual void ReorderChannels(const std::vector<int64_t>& channelIds) = 0;
    virtual void SaveBan(const BanRecord& ban) = 0;
    virtual bool IsBanned(const std::string& ip) = 0;
    virtual std::vector<BanRecord> GetBans() = 0;
    virtual void RemoveBan(int64_t id) = 0;
    virtual std::string GetSetting(const std::string& key, const std::string& defaultValue) = 0;
    virtual void SetSetting(const std::string& key, const std::string& value) = 0;

    // Redeems an unused key in one conditional update, so of two racing redemptions exactly
    // one gets true.
    virtual bool ConsumePrivilegeKey(const std::string& token) = 0;
};

}  // namespace Brimwell::DB
