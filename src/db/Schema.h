// Schema: the SQL texts of schema version 10 and of the upgrade steps from older files.
// Constant data, read by SqliteDatabase::Open on whichever thread opens a database.
// Static storage; nothing to end.
#pragma once

#include <string_view>

namespace Brimwell::DB {

// The version this code writes and expects; the static_assert below checks that kSchemaInfo stores
// the same number.
inline constexpr int kSchemaVersion = 10;

namespace Schema {

// The INSERT adds a row only when SchemaInfo is empty, so an existing file keeps its stored
// version and only a fresh one gets 10.
inline constexpr std::string_view kSchemaInfo =
    "CREATE TABLE IF NOT EXISTS SchemaInfo (version INTEGER NOT NULL DEFAULT 0);\n"
    "INSERT INTO SchemaInfo(version) SELECT 10 WHERE NOT EXISTS (SELECT 1 FROM SchemaInfo);\n";

// The version kSchemaInfo stores for a fresh database: the number after its "SELECT ".
constexpr int storedSchemaVersion(std::string_view sql) {
    int version = 0;
    // Starts 7 characters past "SELECT " and stops at the first non-digit: for "SELECT 10 WHERE"
    // the digits 1 and 0 give 1, then 10, and the space ends the loop.
    for (size_t i = sql.find("SELECT ") + 7; i < sql.size() && sql[i] >= '0' && sql[i] <= '9'; ++i) {
        version = version * 10 + (sql[i] - '0');
    }
    return version;
}
// Compilation fails if the number in the SQL text and kSchemaVersion ever disagree.
static_assert(storedSchemaVersion(kSchemaInfo) == kSchemaVersion, "a fresh database must start at kSchemaVersion");

// unique_identifier is UNIQUE, so inserting a second user with the same identifier fails with a
// constraint error.
inline constexpr std::string_view kUsers =
    "CREATE TABLE IF NOT EXISTS Users (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  nickname TEXT NOT NULL,\n"
    "  unique_identifier TEXT NOT NULL UNIQUE,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  role INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_users_uid ON Users(unique_identifier);\n";

// No foreign key on parent_id: 0 means root and there is no row 0.
inline constexpr std::string_view kChannels =
    "CREATE TABLE IF NOT EXISTS Channels (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  parent_id INTEGER NOT NULL DEFAULT 0,\n"
    "  name TEXT NOT NULL,\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  password TEXT NOT NULL DEFAULT '',\n"
    "  has_password INTEGER NOT NULL DEFAULT 0,\n"
    "  max_users INTEGER NOT NULL DEFAULT 0,\n"
    "  sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "  is_permanent INTEGER NOT NULL DEFAULT 1,\n"
    "  required_role INTEGER NOT NULL DEFAULT 0,\n"
    "  channel_type INTEGER NOT NULL DEFAULT 0,\n"
    "  log_mode INTEGER NOT NULL DEFAULT 0,\n"
    "  icon_url TEXT NOT NULL DEFAULT '',\n"
    "  banner_url TEXT NOT NULL DEFAULT '',\n"
    "  text_color TEXT NOT NULL DEFAULT '',\n"
    "  message_count INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_channels_parent ON Channels(parent_id);\n";

// One row per channel, keyed by the channel id; where SQLite enforces foreign keys, deleting a
// channel deletes its content too.
inline constexpr std::string_view kChannelContent =
    "CREATE TABLE IF NOT EXISTS ChannelContent (\n"
    "  channel_id INTEGER PRIMARY KEY,\n"
    "  content_json TEXT NOT NULL DEFAULT '',\n"
    "  updated_at INTEGER NOT NULL DEFAULT 0,\n"
    "  FOREIGN KEY(channel_id) REFERENCES Channels(id) ON DELETE CASCADE\n"
    ");\n";

// One row per setting name; the same statement also appears in kMigrationV3, so older files get
// the table too.
inline constexpr std::string_view kServerSettings =
    "CREATE TABLE IF NOT EXISTS ServerSettings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');";

// UserGroups allows one row per user and group pair, and its rows go with the user or group once
// foreign keys are enforced. Permissions point at their target only through target_type and
// target_id, without a foreign key, since the type decides which table the id belongs to.
inline constexpr std::string_view kGroupsAndPermissions =
    "CREATE TABLE IF NOT EXISTS ServerGroups (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name TEXT NOT NULL,\n"
    "  priority INTEGER NOT NULL DEFAULT 0,\n"
    "  default_perm INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS ChannelGroups (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name TEXT NOT NULL,\n"
    "  default_perm INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS UserGroups (\n"
    "  user_id INTEGER NOT NULL,\n"
    "  group_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY(user_id, group_id),\n"
    "  FOREIGN KEY(user_id) REFERENCES Users(id) ON DELETE CASCADE,\n"
    "  FOREIGN KEY(group_id) REFERENCES ServerGroups(id) ON DELETE CASCADE\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_usergroups_uid ON UserGroups(user_id);\n"
    "CREATE TABLE IF NOT EXISTS Permissions (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  target_type TEXT NOT NULL,\n"
    "  target_id INTEGER NOT NULL,\n"
    "  permission_name TEXT NOT NULL,\n"
    "  value INTEGER NOT NULL DEFAULT 1,\n"
    "  priority INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_perms_target ON Permissions(target_id, target_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_perms_name ON Permissions(permission_name);\n";

// PrivilegeKeys tokens are UNIQUE, and used starts at 0. In Bans an expires_at of 0 marks a
// permanent ban. Settings is a key/value table of its own, separate from ServerSettings.
inline constexpr std::string_view kKeysBansSettings =
    "CREATE TABLE IF NOT EXISTS PrivilegeKeys (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  token TEXT NOT NULL UNIQUE,\n"
    "  type TEXT NOT NULL DEFAULT 'serveradmin',\n"
    "  target_id INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  used INTEGER NOT NULL DEFAULT 0,\n"
    "  description TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_privkeys_token ON PrivilegeKeys(token);\n"
    "CREATE TABLE IF NOT EXISTS Bans (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ip TEXT NOT NULL,\n"
    "  nickname TEXT NOT NULL DEFAULT '',\n"
    "  reason TEXT NOT NULL DEFAULT '',\n"
    "  banned_by INTEGER NOT NULL DEFAULT 0,\n"
    "  expires_at INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_bans_ip ON Bans(ip);\n"
    "CREATE TABLE IF NOT EXISTS Settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL DEFAULT ''\n"
    ");\n";

// Added by version 2; the upgrade runs exactly this text.
inline constexpr std::string_view kAccountsMessagesBots =
    "CREATE TABLE IF NOT EXISTS RegisteredUsers (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  username TEXT NOT NULL UNIQUE,\n"
    "  display_name TEXT NOT NULL DEFAULT '',\n"
    "  password_hash TEXT NOT NULL,\n"
    "  session_token TEXT NOT NULL DEFAULT '',\n"
    "  role INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  last_login_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_regusers_username ON RegisteredUsers(username);\n"
    "CREATE INDEX IF NOT EXISTS idx_regusers_token ON RegisteredUsers(session_token);\n"
    "CREATE TABLE IF NOT EXISTS PrivateMessages (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  sender_user_id INTEGER NOT NULL DEFAULT 0,\n"
    "  recv_user_id INTEGER NOT NULL DEFAULT 0,\n"
    "  sender_nick TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL,\n"
    "  sent_at INTEGER NOT NULL DEFAULT 0,\n"
    "  read_by_recv INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_pm_sender ON PrivateMessages(sender_user_id, recv_user_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_pm_recv ON PrivateMessages(recv_user_id);\n"
    "CREATE TABLE IF NOT EXISTS BotTokens (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  token TEXT NOT NULL UNIQUE,\n"
    "  bot_name TEXT NOT NULL DEFAULT '',\n"
    "  description TEXT NOT NULL DEFAULT '',\n"
    "  permissions INTEGER NOT NULL DEFAULT 0,\n"
    "  active INTEGER NOT NULL DEFAULT 1,\n"
    "  created_at INTEGER NOT NULL DEFAULT 0,\n"
    "  last_used_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_bottokens_token ON BotTokens(token);\n";

// Every table and index of version 10 in creation order, as one multi-statement text.
inline constexpr std::string_view kFreshSchemaParts[] = {
    kSchemaInfo,       kUsers,
    kChannels,         kChannelContent,
    kServerSettings,   kGroupsAndPermissions,
    kKeysBansSettings, kAccountsMessagesBots,
};

// Five server groups with priorities 0 to 100, the last with the all-bits mask -1, and one
// permanent channel, Lobby. In an empty Channels table Lobby gets row id 1, the default
// entry_channel_id in ServerSettings.
inline constexpr std::string_view kSeedStatements[] = {
    "INSERT INTO ServerGroups(name, priority, default_perm) VALUES ('Guest',        0, 7)",
    "INSERT INTO ServerGroups(name, priority, default_perm) VALUES ('Member',       10, 7)",
    "INSERT INTO ServerGroups(name, priority, default_perm) VALUES ('Moderator',    50, 63)",
    "INSERT INTO ServerGroups(name, priority, default_perm) VALUES ('Admin',        90, 4095)",
    "INSERT INTO ServerGroups(name, priority, default_perm) VALUES ('Server Admin', 100, -1)",
    "INSERT INTO Channels(name, sort_order, is_permanent) VALUES ('Lobby', 0, 1)",
};

// Upgrade steps of older files, in the order they run. Each ALTER is harmless to repeat: its
// "duplicate column" error is ignored, so an interrupted upgrade can simply run again.
inline constexpr std::string_view kMigrationV3 =
    "ALTER TABLE Channels ADD COLUMN channel_type INTEGER NOT NULL DEFAULT 0;\n"
    "CREATE TABLE IF NOT EXISTS ServerSettings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');";
// Each step adds one column with a default. SQLite requires a non-null default when ALTER TABLE
// adds a NOT NULL column, and the default also fills every existing row.
inline constexpr std::string_view kMigrationV4 = "ALTER TABLE Channels ADD COLUMN log_mode INTEGER NOT NULL DEFAULT 0;";
inline constexpr std::string_view kMigrationV5 = "ALTER TABLE Users ADD COLUMN role INTEGER NOT NULL DEFAULT 0;";
inline constexpr std::string_view kMigrationV6 = "ALTER TABLE Channels ADD COLUMN icon_url TEXT NOT NULL DEFAULT '';";
inline constexpr std::string_view kMigrationV7 = "ALTER TABLE Channels ADD COLUMN banner_url TEXT NOT NULL DEFAULT '';";
inline constexpr std::string_view kMigrationV9 = "ALTER TABLE Channels ADD COLUMN text_color TEXT NOT NULL DEFAULT '';";
// Existing channels start with a count of 0, which only the message-count operations raise later.
inline constexpr std::string_view kMigrationV10 =
    "ALTER TABLE Channels ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0;";

}  // namespace Schema
}  // namespace Brimwell::DB
