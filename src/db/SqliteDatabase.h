// SqliteDatabase: IDatabase over one SQLite file; owns the connection, the instance lock and
// the channel/group/permission snapshot read by Open. Any thread may call it; every public
// operation holds the lock for its whole run. Ended by its last shared owner, which closes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/IDatabase.h"
#include "db/SqliteStatement.h"

namespace Brimwell::DB {

class SqliteDatabase final : public IDatabase {
public:
    using Clock = std::function<int64_t()>;  // Unix seconds

    explicit SqliteDatabase(std::string file);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void Open() override;
    void CreateSchema() override;
    void RunMigrations(int fromVersion) override;
    int GetSchemaVersion() override;

    std::optional<User> GetUserById(int64_t id) override;
    std::optional<User> GetUserByIdentifier(const std::string& identifier) override;
    int64_t SaveUser(const User& user) override;
    void UpdateUserNickname(int64_t id, const std::string& nickname) override;
    void UpdateUserRole(int64_t id, int32_t role) override;

    ServerSettings GetServerSettings() override;
    void SaveServerSettings(const ServerSettings& settings) override;

    std::vector<Channel> GetChannels() override;
    std::optional<Channel> GetChannel(int64_t id) override;
    int64_t SaveChannel(const Channel& channel) override;
    void UpdateChannel(const Channel& channel) override;
    void DeleteChannel(int64_t id) override;
    int64_t IncrementChannelMessageCount(int64_t id) override;
    void AddChannelMessageCounts(const std::vector<MessageCountIncrement>& increments) override;
    std::optional<std::string> GetChannelContent(int64_t channelId) override;
    void SetChannelContent(int64_t channelId, const std::string& json) override;

    std::vector<ServerGroup> GetServerGroups() override;
    std::optional<ServerGroup> GetServerGroup(int64_t id) override;
    int64_t SaveServerGroup(const ServerGroup& group) override;
    std::vector<ChannelGroup> GetChannelGroups() override;
    int64_t SaveChannelGroup(const ChannelGroup& group) override;
    void AssignUserToServerGroup(int64_t userId, int64_t groupId) override;
    void RemoveUserFromServerGroup(int64_t userId, int64_t groupId) override;
    std::vector<int64_t> GetUserServerGroups(int64_t userId) override;
    std::vector<Permission> GetPermissionsFor(const std::string& targetType, int64_t targetId) override;
    std::vector<Permission> GetAllPermissions() override;
    int64_t SavePermission(const Permission& permission) override;
    void DeletePermission(int64_t id) override;

    bool IsPrivilegeKeyValid(const std::string& token) override;
    std::optional<PrivilegeKey> GetPrivilegeKey(const std::string& token) override;
    int64_t CreatePrivilegeKey(const PrivilegeKey& key) override;
    void MarkPrivilegeKeyUsed(const std::string& token) override;
    std::vector<PrivilegeKey> GetPrivilegeKeysByType(const std::string& type, bool onlyUnused) override;
    std::vector<PrivilegeKey> ListPrivilegeKeys() override;
    void RevokePrivilegeKey(int64_t id) override;

    std::optional<RegisteredUser> GetRegisteredUserByName(const std::string& username) override;
    std::optional<RegisteredUser> GetRegisteredUserById(int64_t id) override;
    std::optional<RegisteredUser> GetRegisteredUserByToken(const std::string& sessionToken) override;
    int64_t RegisterUser(const RegisteredUser& user) override;
    bool UpdateRegisteredUserToken(int64_t id, const std::string& token) override;
    bool UpdateRegisteredUserRole(int64_t id, int32_t role) override;

    int64_t SavePrivateMessage(const PrivateMessage& message) override;
    std::vector<PrivateMessage> GetPrivateMessages(int64_t userA, int64_t userB, int32_t limit) override;
    void MarkMessagesRead(int64_t receiverId, int64_t senderId) override;

    std::optional<BotToken> GetBotToken(const std::string& token) override;
    int64_t SaveBotToken(const BotToken& token) override;
    void UpdateBotTokenLastUsed(int64_t id) override;
    std::vector<BotToken> ListBotTokens() override;
    void DeleteBotToken(int64_t id) override;

    void ReorderChannels(const std::vector<int64_t>& channelIds) override;
    void SaveBan(const BanRecord& ban) override;
    bool IsBanned(const std::string& ip) override;
    std::vector<BanRecord> GetBans() override;
    void RemoveBan(int64_t id) override;
    std::string GetSetting(const std::string& key, const std::string& defaultValue) override;
    void SetSetting(const std::string& key, const std::string& value) override;

    bool ConsumePrivilegeKey(const std::string& token) override;

    // Prints the file's size and row counts to standard output (start-up diagnostics).
    void DebugCheck();

    // Replaces the wall clock used for "now" (creation times, ban expiry, logins).
    void setClockForTest(Clock clock);

private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    // Rolls the open write transaction back when an operation leaves by an exception.
    class TransactionGuard {
    public:
        explicit TransactionGuard(SqliteDatabase& owner) : owner_(owner) {}
        ~TransactionGuard();
        TransactionGuard(const TransactionGuard&) = delete;
        TransactionGuard& operator=(const TransactionGuard&) = delete;
        void disarm() { armed_ = false; }

    private:
        SqliteDatabase& owner_;
        bool armed_ = true;
    };

    struct WriteResult {
        int64_t rowId = 0;
        int changes = 0;
    };
    enum class StepCheck { Checked, Unchecked };

    void Exec(std::string_view sql);
    // Exec with the same error text for a statement run on every write (BEGIN, COMMIT), kept
    // prepared.
    void ExecKept(std::string_view sql);
    // PRAGMA quick_check; problems are logged (first lines) and the open goes on.
    void QuickCheck();
    // Runs `sql` as one write transaction (BEGIN IMMEDIATE ... COMMIT) after `bind` filled in
    // its parameters; caller holds the lock.
    WriteResult write(std::string_view sql, std::string_view context, const std::function<void(SqliteStatement&)>& bind,
                      StepCheck check = StepCheck::Checked);
    void beginWrite();
    void commitWrite(TransactionGuard& guard);
    void seedDefaults();
    int64_t now() const;
    int64_t nowOr(int64_t time) const { return time != 0 ? time : now(); }

    std::vector<Channel> readChannels();
    std::vector<ServerGroup> readServerGroups();
    std::vector<Permission> readAllPermissions();

    std::string path;
    Connection db;
    StatementCache statements;  // declared after db: finalized before the connection closes
    std::mutex mutex;
    std::vector<Channel> channelSnapshot;
    std::vector<ServerGroup> serverGroupSnapshot;
    std::vector<Permission> permissionSnapshot;
    bool snapshotStale = true;
    bool inTransaction = false;
    Clock clock_;
};

}  // namespace Brimwell::DB
