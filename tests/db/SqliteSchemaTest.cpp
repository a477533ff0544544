// Opening files: the fresh schema, seeding, upgrades from older files, refusal of foreign
// files, and the start-up diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/DbTestSupport.h"
#include "db/SqliteDatabase.h"

namespace Brimwell::DB {
namespace {

using DbTest::LogCapture;
using DbTest::RawDb;
using DbTest::TempDir;

// Version 10 as an operator would find it with the sqlite3 shell.
std::vector<std::string> expectedSchema() {
    std::vector<std::string> lines = {
        "SchemaInfo.version INTEGER NOT NULL DEFAULT 0",

        "Users.id INTEGER PK1",
        "Users.nickname TEXT NOT NULL",
        "Users.unique_identifier TEXT NOT NULL",
        "Users.created_at INTEGER NOT NULL DEFAULT 0",
        "Users.role INTEGER NOT NULL DEFAULT 0",
        "Users index u UNIQUE (unique_identifier)",
        "Users index idx_users_uid (unique_identifier)",
        "Users AUTOINCREMENT",

        "Channels.id INTEGER PK1",
        "Channels.parent_id INTEGER NOT NULL DEFAULT 0",
        "Channels.name TEXT NOT NULL",
        "Channels.description TEXT NOT NULL DEFAULT ''",
        "Channels.password TEXT NOT NULL DEFAULT ''",
        "Channels.has_password INTEGER NOT NULL DEFAULT 0",
        "Channels.max_users INTEGER NOT NULL DEFAULT 0",
        "Channels.sort_order INTEGER NOT NULL DEFAULT 0",
        "Channels.is_permanent INTEGER NOT NULL DEFAULT 1",
        "Channels.required_role INTEGER NOT NULL DEFAULT 0",
        "Channels.channel_type INTEGER NOT NULL DEFAULT 0",
        "Channels.log_mode INTEGER NOT NULL DEFAULT 0",
        "Channels.icon_url TEXT NOT NULL DEFAULT ''",
        "Channels.banner_url TEXT NOT NULL DEFAULT ''",
        "Channels.text_color TEXT NOT NULL DEFAULT ''",
        "Channels.message_count INTEGER NOT NULL DEFAULT 0",
        "Channels index idx_channels_parent (parent_id)",
        "Channels AUTOINCREMENT",

        "ChannelContent.channel_id INTEGER PK1",
        "ChannelContent.content_json TEXT NOT NULL DEFAULT ''",
        "ChannelContent.updated_at INTEGER NOT NULL DEFAULT 0",
        "ChannelContent.channel_id -> Channels.id ON DELETE CASCADE",

        "ServerSettings.key TEXT PK1",
        "ServerSettings.value TEXT NOT NULL DEFAULT ''",
        "ServerSettings index pk UNIQUE (key)",

        "ServerGroups.id INTEGER PK1",
        "ServerGroups.name TEXT NOT NULL",
        "ServerGroups.priority INTEGER NOT NULL DEFAULT 0",
        "ServerGroups.default_perm INTEGER NOT NULL DEFAULT 0",
        "ServerGroups AUTOINCREMENT",

        "ChannelGroups.id INTEGER PK1",
        "ChannelGroups.name TEXT NOT NULL",
        "ChannelGroups.default_perm INTEGER NOT NULL DEFAULT 0",
        "ChannelGroups AUTOINCREMENT",

        "UserGroups.user_id INTEGER NOT NULL PK1",
        "UserGroups.group_id INTEGER NOT NULL PK2",
        "UserGroups index pk UNIQUE (user_id,group_id)",
        "UserGroups index idx_usergroups_uid (user_id)",
        "UserGroups.user_id -> Users.id ON DELETE CASCADE",
        "UserGroups.group_id -> ServerGroups.id ON DELETE CASCADE",

        "Permissions.id INTEGER PK1",
        "Permissions.target_type TEXT NOT NULL",
        "Permissions.target_id INTEGER NOT NULL",
        "Permissions.permission_name TEXT NOT NULL",
        "Permissions.value INTEGER NOT NULL DEFAULT 1",
        "Permissions.priority INTEGER NOT NULL DEFAULT 0",
        "Permissions index idx_perms_target (target_id,target_type)",
        "Permissions index idx_perms_name (permission_name)",
        "Permissions AUTOINCREMENT",

        "PrivilegeKeys.id INTEGER PK1",
        "PrivilegeKeys.token TEXT NOT NULL",
        "PrivilegeKeys.type TEXT NOT NULL DEFAULT 'serveradmin'",
        "PrivilegeKeys.target_id INTEGER NOT NULL DEFAULT 0",
        "PrivilegeKeys.created_at INTEGER NOT NULL DEFAULT 0",
        "PrivilegeKeys.used INTEGER NOT NULL DEFAULT 0",
        "PrivilegeKeys.description TEXT NOT NULL DEFAULT ''",
        "PrivilegeKeys index u UNIQUE (token)",
        "PrivilegeKeys index idx_privkeys_token (token)",
        "PrivilegeKeys AUTOINCREMENT",

        "Bans.id INTEGER PK1",
        "Bans.ip TEXT NOT NULL",
        "Bans.nickname TEXT NOT NULL DEFAULT ''",
        "Bans.reason TEXT NOT NULL DEFAULT ''",
        "Bans.banned_by INTEGER NOT NULL DEFAULT 0",
        "Bans.expires_at INTEGER NOT NULL DEFAULT 0",
        "Bans.created_at INTEGER NOT NULL DEFAULT 0",
        "Bans index idx_bans_ip (ip)",
        "Bans AUTOINCREMENT",

        "Settings.key TEXT PK1",
        "Settings.value TEXT NOT NULL DEFAULT ''",
        "Settings index pk UNIQUE (key)",

        "RegisteredUsers.id INTEGER PK1",
        "RegisteredUsers.username TEXT NOT NULL",
        "RegisteredUsers.display_name TEXT NOT NULL DEFAULT ''",
        "RegisteredUsers.password_hash TEXT NOT NULL",
        "RegisteredUsers.session_token TEXT NOT NULL DEFAULT ''",
        "RegisteredUsers.role INTEGER NOT NULL DEFAULT 0",
        "RegisteredUsers.created_at INTEGER NOT NULL DEFAULT 0",
        "RegisteredUsers.last_login_at INTEGER NOT NULL DEFAULT 0",
        "RegisteredUsers index u UNIQUE (username)",
        "RegisteredUsers index idx_regusers_username (username)",
        "RegisteredUsers index idx_regusers_token (session_token)",
        "RegisteredUsers AUTOINCREMENT",

        "PrivateMessages.id INTEGER PK1",
        "PrivateMessages.sender_user_id INTEGER NOT NULL DEFAULT 0",
        "PrivateMessages.recv_user_id INTEGER NOT NULL DEFAULT 0",
        "PrivateMessages.sender_nick TEXT NOT NULL DEFAULT ''",
        "PrivateMessages.content TEXT NOT NULL",
        "PrivateMessages.sent_at INTEGER NOT NULL DEFAULT 0",
        "PrivateMessages.read_by_recv INTEGER NOT NULL DEFAULT 0",
        "PrivateMessages index idx_pm_sender (sender_user_id,recv_user_id)",
        "PrivateMessages index idx_pm_recv (recv_user_id)",
        "PrivateMessages AUTOINCREMENT",

        "BotTokens.id INTEGER PK1",
        "BotTokens.token TEXT NOT NULL",
        "BotTokens.bot_name TEXT NOT NULL DEFAULT ''",
        "BotTokens.description TEXT NOT NULL DEFAULT ''",
        "BotTokens.permissions INTEGER NOT NULL DEFAULT 0",
        "BotTokens.active INTEGER NOT NULL DEFAULT 1",
        "BotTokens.created_at INTEGER NOT NULL DEFAULT 0",
        "BotTokens.last_used_at INTEGER NOT NULL DEFAULT 0",
        "BotTokens index u UNIQUE (token)",
        "BotTokens index idx_bottokens_token (token)",
        "BotTokens AUTOINCREMENT",
    };
    // Sorting lets the list above be grouped by table for reading. Because callers compare whole
    // vectors with EXPECT_EQ, describeSchema must return its lines in the same sorted order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The SqliteDatabase is a temporary that lives only for this statement. Each call is therefore a
// separate Open of the file, and no object from it is still alive when a RawDb inspects the file
// afterwards.
void openDb(const std::string& path) { SqliteDatabase(path).Open(); }

// Builds a file as an older release left it: version 1 tables, plus what versions 2 to 4 added.
void buildOldFile(const std::string& path, int version, bool logModeAlready = false) {
    // The raw connection writes the tables directly, without going through SqliteDatabase, so the
    // file looks as an older release left it rather than as the current code would create it.
    RawDb raw(path);
    // Version 1 has no Users.role, no channel_type or later Channels columns, and no
    // ChannelContent, ServerSettings, RegisteredUsers, PrivateMessages or BotTokens. The seed rows
    // are what the migration tests later expect to survive. 'Old Lobby' is the first row in an
    // empty AUTOINCREMENT table, so it gets id 1, which is the parent_id given to 'Old Sub' (id
    // 2).
    raw.exec(
        "CREATE TABLE SchemaInfo (version INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE Users (id INTEGER PRIMARY KEY AUTOINCREMENT, nickname TEXT NOT NULL,"
        "  unique_identifier TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_users_uid ON Users(unique_identifier);"
        "CREATE TABLE Channels (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL DEFAULT 0,"
        "  name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '',"
        "  has_password INTEGER NOT NULL DEFAULT 0, max_users INTEGER NOT NULL DEFAULT 0,"
        "  sort_order INTEGER NOT NULL DEFAULT 0, is_permanent INTEGER NOT NULL DEFAULT 1,"
        "  required_role INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_channels_parent ON Channels(parent_id);"
        "CREATE TABLE ServerGroups (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
        "  priority INTEGER NOT NULL DEFAULT 0, default_perm INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE ChannelGroups (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
        "  default_perm INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE UserGroups (user_id INTEGER NOT NULL, group_id INTEGER NOT NULL,"
        "  PRIMARY KEY(user_id, group_id), FOREIGN KEY(user_id) REFERENCES Users(id) ON DELETE CASCADE,"
        "  FOREIGN KEY(group_id) REFERENCES ServerGroups(id) ON DELETE CASCADE);"
        "CREATE INDEX idx_usergroups_uid ON UserGroups(user_id);"
        "CREATE TABLE Permissions (id INTEGER PRIMARY KEY AUTOINCREMENT, target_type TEXT NOT NULL,"
        "  target_id INTEGER NOT NULL, permission_name TEXT NOT NULL, value INTEGER NOT NULL DEFAULT 1,"
        "  priority INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_perms_target ON Permissions(target_id, target_type);"
        "CREATE INDEX idx_perms_name ON Permissions(permission_name);"
        "CREATE TABLE PrivilegeKeys (id INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL UNIQUE,"
        "  type TEXT NOT NULL DEFAULT 'serveradmin', target_id INTEGER NOT NULL DEFAULT 0,"
        "  created_at INTEGER NOT NULL DEFAULT 0, used INTEGER NOT NULL DEFAULT 0,"
        "  description TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX idx_privkeys_token ON PrivilegeKeys(token);"
        "CREATE TABLE Bans (id INTEGER PRIMARY KEY AUTOINCREMENT, ip TEXT NOT NULL,"
        "  nickname TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', banned_by INTEGER NOT NULL DEFAULT 0,"
        "  expires_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX idx_bans_ip ON Bans(ip);"
        "CREATE TABLE Settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
        "INSERT INTO Users(nickname, unique_identifier, created_at) VALUES('old', 'uid-old', 123);"
        "INSERT INTO ServerGroups(name, priority, default_perm) VALUES('Legacy', 5, 3);"
        "INSERT INTO Channels(name, sort_order) VALUES('Old Lobby', 0);"
        "INSERT INTO Channels(name, parent_id, sort_order) VALUES('Old Sub', 1, 4);"
        "INSERT INTO Settings(key, value) VALUES('web_panel_password', 'pw');");
    // These three tables are created without the idx_regusers_*, idx_pm_* and idx_bottokens_token
    // indexes that the version 10 list contains. The single account row is what the upgrade test
    // reads back as 'acct'.
    if (version >= 2) {
        raw.exec(
            "CREATE TABLE RegisteredUsers (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,"
            "  display_name TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL,"
            "  session_token TEXT NOT NULL DEFAULT '', role INTEGER NOT NULL DEFAULT 0,"
            "  created_at INTEGER NOT NULL DEFAULT 0, last_login_at INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE PrivateMessages (id INTEGER PRIMARY KEY AUTOINCREMENT, sender_user_id INTEGER NOT NULL"
            "  DEFAULT 0, recv_user_id INTEGER NOT NULL DEFAULT 0, sender_nick TEXT NOT NULL DEFAULT '',"
            "  content TEXT NOT NULL, sent_at INTEGER NOT NULL DEFAULT 0, read_by_recv INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE BotTokens (id INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL UNIQUE,"
            "  bot_name TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',"
            "  permissions INTEGER NOT NULL DEFAULT 0, active INTEGER NOT NULL DEFAULT 1,"
            "  created_at INTEGER NOT NULL DEFAULT 0, last_used_at INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO RegisteredUsers(username, password_hash) VALUES('acct', 'hash');");
    }
    // A version 3 file gains Channels.channel_type and a ServerSettings row named 'name'. The
    // upgrade test checks that this row still reads 'Old Server' afterwards.
    if (version >= 3) {
        raw.exec(
            "ALTER TABLE Channels ADD COLUMN channel_type INTEGER NOT NULL DEFAULT 0;"
            "CREATE TABLE ServerSettings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
            "INSERT INTO ServerSettings(key, value) VALUES('name', 'Old Server');");
    }
    // logModeAlready lets a file that still claims version 3 already carry log_mode. The upgrade's
    // own ALTER for that column then meets a column that is already there.
    if (version >= 4 || logModeAlready)
        raw.exec("ALTER TABLE Channels ADD COLUMN log_mode INTEGER NOT NULL DEFAULT 0;");
    // The version row is written last and is the only row in SchemaInfo. Open reads it to decide
    // which migration steps to run.
    raw.exec("INSERT INTO SchemaInfo(version) VALUES(" + std::to_string(version) + ")");
}

// A file that does not exist yet must come out of one Open at version 10, with exactly one
// SchemaInfo row, the full schema, the seed data and WAL journaling. The log texts must match what
// Open emits exactly.
TEST(SqliteSchema, FreshFileHasVersion10EveryTableAndTheSeed) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    LogCapture log;
    openDb(path);

    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT version FROM SchemaInfo"), "10");
    EXPECT_EQ(raw.count("SchemaInfo"), 1);
    EXPECT_EQ(DbTest::describeSchema(raw), expectedSchema());
    // The five seeded groups must get ids 1 to 5 in this order, with the priorities and
    // default_perm values shown.
    EXPECT_EQ(raw.rows("SELECT id, name, priority, default_perm FROM ServerGroups ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "Guest", "0", "7"},
                                                     {"2", "Member", "10", "7"},
                                                     {"3", "Moderator", "50", "63"},
                                                     {"4", "Admin", "90", "4095"},
                                                     {"5", "Server Admin", "100", "-1"}}));
    // The seed adds exactly one channel: a permanent top-level Lobby with id 1 and a message count
    // of zero.
    EXPECT_EQ(raw.rows("SELECT id, name, parent_id, sort_order, is_permanent, message_count FROM Channels"),
              (std::vector<std::vector<std::string>>{{"1", "Lobby", "0", "0", "1", "0"}}));
    // The WAL journal mode is stored in the file itself, so a separate raw connection opened after
    // the SqliteDatabase is gone still reports it.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(log.has(LogLevel::INFO, "[DB] Creating fresh database schema (version 1)"));
    EXPECT_TRUE(log.has(LogLevel::INFO, "Seeded default server groups and lobby channel"));
    EXPECT_TRUE(log.has(LogLevel::INFO, "[DB] Database initialized: " + path));
}

// Seeding must be tied to creating a fresh schema, not to finding empty tables. A second Open of a
// version 10 file must leave user deletions alone.
TEST(SqliteSchema, SecondOpenSeedsNothing) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    openDb(path);
    {
        RawDb raw(path);
        raw.exec("DELETE FROM Channels");  // even an emptied channel table is not re-seeded
    }
    // The log capture and the stdout capture both start after the first Open, so only the second
    // Open's messages are inspected.
    LogCapture log;
    testing::internal::CaptureStdout();
    openDb(path);
    const std::string out = testing::internal::GetCapturedStdout();

    // The stdout line is searched for with its trailing newline, so the text must be printed on a
    // line of its own.
    EXPECT_NE(out.find("[DB] Schema is up to date (v10).\n"), std::string::npos) << out;
    EXPECT_TRUE(log.has(LogLevel::INFO, "[DB] Schema version 10 is current."));
    // Counting the substring "Seeded" rules out both seed messages at once.
    EXPECT_EQ(log.count("Seeded"), 0u);
    RawDb raw(path);
    EXPECT_EQ(raw.count("ServerGroups"), 5);
    // The channel table emptied above must stay empty: the Lobby is not put back.
    EXPECT_EQ(raw.count("Channels"), 0);
}

// A SchemaInfo table with no row is handled like a new file: missing tables are created, the seed
// runs and a version row is written. The pre-made Settings table and its row must survive, so
// creation must not drop or replace a table that already exists.
TEST(SqliteSchema, EmptySchemaInfoCountsAsFreshAndKeepsExistingTables) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    {
        RawDb raw(path);
        raw.exec(
            "CREATE TABLE SchemaInfo (version INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE Settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
            "INSERT INTO Settings VALUES('web_panel_password', 'kept');");
    }
    openDb(path);
    RawDb raw(path);
    // rows() is used instead of scalar() so that a second version row would also make the check
    // fail.
    EXPECT_EQ(raw.rows("SELECT version FROM SchemaInfo"), (std::vector<std::vector<std::string>>{{"10"}}));
    EXPECT_EQ(raw.scalar("SELECT value FROM Settings"), "kept");
    EXPECT_EQ(raw.count("ServerGroups"), 5);
    EXPECT_EQ(DbTest::describeSchema(raw), expectedSchema());
}

// Each case gives the version written into the old file, whether log_mode was already added by
// hand, and the INFO lines the upgrade must log. Steps that are not listed may log too; they are
// simply not checked.
struct MigrationCase {
    int version;
    bool logModeAlready;
    std::vector<std::string> stepsLogged;
};

// gtest calls this overload to print the parameter in failure messages. Only the version is shown.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << "v" << c.version; }

class SqliteMigration : public testing::TestWithParam<MigrationCase> {};

// One run per MigrationCase. Each builds an old file, opens it once through SqliteDatabase, then
// checks the version, the log, the kept rows and that the data operations work on the upgraded
// tables.
TEST_P(SqliteMigration, UpgradesToVersion10AndKeepsRows) {
    const MigrationCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("old.db");
    buildOldFile(path, c.version, c.logModeAlready);

    LogCapture log;
    openDb(path);

    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT version FROM SchemaInfo"), "10");
    // The start message names the version found in the file, not the target version.
    EXPECT_TRUE(log.has(LogLevel::INFO, "[DB] Running database migrations from v" + std::to_string(c.version)));
    // Streaming the expected line into the assertion makes a failure name the exact log line that
    // was missing.
    for (const std::string& line : c.stepsLogged) EXPECT_TRUE(log.has(LogLevel::INFO, line)) << line;
    // An upgrade never seeds, so the file keeps its single 'Legacy' group and no Lobby is added.
    EXPECT_EQ(log.count("Seeded"), 0u);
    // Files already at version 2 or later must skip the first step. Only its log text is counted,
    // because its tables already exist.
    if (c.version >= 2) {
        EXPECT_EQ(log.count("Migration v1\xE2\x86\x92v2"), 0u);
    }

    // Old rows survive and the added columns read as their defaults.
    EXPECT_EQ(raw.rows("SELECT nickname, unique_identifier, created_at, role FROM Users"),
              (std::vector<std::vector<std::string>>{{"old", "uid-old", "123", "0"}}));
    // Both old channels keep their ids, names, parents and sort orders. Columns added later read
    // back as 0 or an empty string, as their DEFAULT clauses give. For a version 1 file this
    // includes channel_type as well as the later columns.
    EXPECT_EQ(raw.rows("SELECT id, name, parent_id, sort_order, channel_type, log_mode, icon_url, banner_url, "
                       "text_color, message_count FROM Channels ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "Old Lobby", "0", "0", "0", "0", "", "", "", "0"},
                                                     {"2", "Old Sub", "1", "4", "0", "0", "", "", "", "0"}}));
    // Only the old group is present, which confirms that the five seed groups were not added on
    // upgrade.
    EXPECT_EQ(raw.rows("SELECT name FROM ServerGroups"), (std::vector<std::vector<std::string>>{{"Legacy"}}));
    EXPECT_EQ(raw.scalar("SELECT value FROM Settings WHERE key='web_panel_password'"), "pw");
    if (c.version >= 2) {
        EXPECT_EQ(raw.scalar("SELECT username FROM RegisteredUsers"), "acct");
    }
    if (c.version >= 3) {
        EXPECT_EQ(raw.scalar("SELECT value FROM ServerSettings WHERE key='name'"), "Old Server");
    }

    // Every table and column of version 10 is there, and the data operations work on it.
    SqliteDatabase db(path);
    // This is a second Open, now of a file already at version 10. The object is kept alive so its
    // data methods can be called.
    db.Open();
    // Channel 1 starts with a message count of 0, and the call is expected to return 1. The method
    // therefore reports the count after the increment.
    EXPECT_EQ(db.IncrementChannelMessageCount(1), 1);
    // Channel 2 is 'Old Sub'. Its content goes into ChannelContent, a table that none of the old
    // files had before the upgrade.
    db.SetChannelContent(2, "{}");
    EXPECT_EQ(db.GetChannelContent(2), "{}");
    // A positive result shows that the BotTokens table accepts a full row after the upgrade,
    // including for version 1 files where the table was created by a migration step.
    EXPECT_GT(db.SaveBotToken(BotToken{0, "tok", "bot", "", 1, true, 0, 0}), 0);
}

// The name generator turns the cases into FromV1, FromV3 and FromV4. Versions must stay unique
// across cases so the generated test names stay distinct and valid.
INSTANTIATE_TEST_SUITE_P(
    OldFiles, SqliteMigration,
    testing::Values(
        MigrationCase{1,
                      false,
                      {"[DB] Migration v1\xE2\x86\x92v2 applied (RegisteredUsers, PrivateMessages, BotTokens)",
                       "[DB] Migration v2\xE2\x86\x92v3 applied (channel_type, ServerSettings)",
                       "[DB] Migration v3\xE2\x86\x92v4 applied (Channels.log_mode)",
                       "[DB] Migration v7\xE2\x86\x92v8 applied (ChannelContent table)",
                       "[DB] Migration v9\xE2\x86\x92v10 applied (Channels.message_count)"}},
        // log_mode added by hand before the upgrade: the failing ALTER counts as applied.
        MigrationCase{3, true, {"[DB] Migration v3\xE2\x86\x92v4 applied (Channels.log_mode)"}},
        MigrationCase{4,
                      false,
                      {"[DB] Migration v4\xE2\x86\x92v5 applied (Users.role)",
                       "[DB] Migration v5\xE2\x86\x92v6 applied (Channels.icon_url)",
                       "[DB] Migration v6\xE2\x86\x92v7 applied (Channels.banner_url)",
                       "[DB] Migration v8\xE2\x86\x92v9 applied (Channels.text_color)"}}),
    [](const testing::TestParamInfo<MigrationCase>& c) { return "FromV" + std::to_string(c.param.version); });

// Comparing every describeSchema line of an upgraded version 1 file with a fresh file means the
// migrations must reproduce each column, default, index and foreign key that fresh creation makes.
TEST(SqliteSchema, FileUpgradedFromVersion1MatchesAFreshFile) {
    TempDir dir;
    buildOldFile(dir.file("old.db"), 1);
    openDb(dir.file("old.db"));
    openDb(dir.file("fresh.db"));
    RawDb old(dir.file("old.db"));
    RawDb fresh(dir.file("fresh.db"));
    EXPECT_EQ(DbTest::describeSchema(old), DbTest::describeSchema(fresh));
}

// When a migration step fails, Open must throw, and the stored version must not move past the last
// step that succeeded.
TEST(SqliteSchema, FailingStepToVersion2ThrowsAndKeepsTheVersion) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    buildOldFile(path, 1);
    {
        // A hand-made accounts table without session_token: its index cannot be built.
        RawDb raw(path);
        raw.exec("CREATE TABLE RegisteredUsers (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE)");
    }
    // The FAIL inside the try only runs if Open returns normally.
    try {
        openDb(path);
        FAIL() << "Open succeeded";
    } catch (const std::runtime_error& e) {
        // The message combines the target version of the failing step with SQLite's own error
        // text, and is compared in full.
        EXPECT_EQ(std::string(e.what()), "Migration v2 failed: no such column: session_token");
    }
    RawDb raw(path);
    // The file still reads version 1, so a later Open retries the same step. Whether tables
    // created earlier in that step remain is not checked here.
    EXPECT_EQ(raw.scalar("SELECT version FROM SchemaInfo"), "1");
}

// A stored version above 10 is neither migrated nor rewritten, and the file is still used as it
// is.
TEST(SqliteSchema, NewerVersionIsAcceptedUnchanged) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    openDb(path);
    {
        RawDb raw(path);
        raw.exec("UPDATE SchemaInfo SET version = 11");
    }
    LogCapture log;
    SqliteDatabase db(path);
    db.Open();
    EXPECT_TRUE(log.has(LogLevel::INFO, "[DB] Schema version 11 is current."));
    // The substring "migrations" occurs in the "Running database migrations" log text, so a count
    // of zero shows no upgrade was started.
    EXPECT_EQ(log.count("migrations"), 0u);
    // The Lobby seeded by the first Open is still read through the normal API.
    EXPECT_EQ(db.GetChannels().size(), 1u);
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT version FROM SchemaInfo"), "11");
}

TEST(SqliteSchema, CreatesMissingDirectoriesAndSaysSoOnce) {
    TempDir dir;
    // Two missing levels, data and vs2, must both be created, so directory creation has to handle
    // nested paths.
    const std::string directory = (dir.path() / "data" / "vs2").string();
    const std::string path = directory + "/server.db";

    // Each Open gets its own capture so that the first and second outputs can be checked
    // separately.
    testing::internal::CaptureStdout();
    openDb(path);
    const std::string first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    openDb(path);
    const std::string second = testing::internal::GetCapturedStdout();

    EXPECT_NE(first.find("[DB] Created directory: " + directory + "\n"), std::string::npos) << first;
    // These two lines must appear next to each other, in this order, with nothing printed between
    // them.
    EXPECT_NE(first.find("[DB] Opening database: " + path + "\n[DB] Database file opened successfully.\n"),
              std::string::npos)
        << first;
    // Log lines share standard output, so each printed line is looked for on its own.
    EXPECT_NE(first.find("[DB] Fresh database \xE2\x80\x93 creating schema v1\xE2\x80\xA6\n"), std::string::npos)
        << first;
    EXPECT_NE(first.find("[DB] Schema created.\n"), std::string::npos) << first;
    EXPECT_NE(first.find("[DB] Database ready: " + path + "\n"), std::string::npos) << first;
    // On the second Open the directory exists, so the creation message must not appear again.
    EXPECT_EQ(second.find("Created directory"), std::string::npos) << second;
}

// The upgrade banner on stdout names both the version found in the file and the target version 10.
TEST(SqliteSchema, MigrationAnnouncesItsRangeOnStdout) {
    TempDir dir;
    buildOldFile(dir.file("old.db"), 4);
    testing::internal::CaptureStdout();
    openDb(dir.file("old.db"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[DB] Migrating schema from v4 \xE2\x86\x92 v10\xE2\x80\xA6\n"), std::string::npos) << out;
}

// name labels the case in test names and printouts. expectedPrefix only needs to match the start
// of the exception text, because the rest can depend on the platform.
struct OpenFailureCase {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the path to open
    std::string expectedPrefix;
};

// Printing only the name keeps gtest's parameter output short, since the std::function member has
// nothing readable to show.
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class SqliteOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

// stderr is captured so the error lines Open prints stay out of the test output. The capture is
// ended on both paths, because gtest allows only one active stderr capture at a time.
TEST_P(SqliteOpenFailure, ThrowsAClearText) {
    TempDir dir;
    const std::string path = GetParam().prepare(dir);
    SqliteDatabase db(path);
    testing::internal::CaptureStderr();
    try {
        db.Open();
        testing::internal::GetCapturedStderr();
        FAIL() << "Open succeeded";
    } catch (const std::runtime_error& e) {
        testing::internal::GetCapturedStderr();
        // rfind with a start position of 0 can only match at position 0, so this is a starts-with
        // test. For example, "abc".rfind("ab", 0) gives 0, while "xab".rfind("ab", 0) gives npos.
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().expectedPrefix, 0), 0u) << e.what();
    }
}

// Each case fails at a different stage of Open: the first statement run on the file,
// sqlite3_open_v2 itself, and directory creation before the open.
INSTANTIATE_TEST_SUITE_P(
    Paths, SqliteOpenFailure,
    testing::Values(OpenFailureCase{"TextFile",
                                    [](const TempDir& d) {
                                        const std::string path = d.file("notes.txt");
                                        std::ofstream(path) << std::string(4096, 'x') << "\nnot a database\n";
                                        return path;
                                    },
                                    "Exec failed [PRAGMA journal_mode = WAL]: file is not a database"},
                    OpenFailureCase{"Directory", [](const TempDir& d) { return d.path().string(); },
                                    "[DB] Cannot open database: unable to open database file"},
                    OpenFailureCase{"ParentIsAFile",
                                    [](const TempDir& d) {
                                        // A regular file stands where the parent directory should
                                        // be, so creating that directory fails before any SQLite
                                        // call.
                                        std::ofstream(d.file("blocker")) << "x";
                                        return d.file("blocker") + "/server.db";
                                    },
                                    "[DB] Directory creation failed: "}),
    [](const testing::TestParamInfo<OpenFailureCase>& c) { return std::string(c.param.name); });

TEST(SqliteSchema, OpenFailureMessagesOnStderr) {
    TempDir dir;
    std::ofstream(dir.file("blocker")) << "x";
    SqliteDatabase blocked(dir.file("blocker") + "/server.db");
    testing::internal::CaptureStderr();
    EXPECT_THROW(blocked.Open(), std::runtime_error);
    const std::string directoryError = testing::internal::GetCapturedStderr();
    // The message names the parent path that could not be created, not the database path, and then
    // continues with the system's own reason.
    EXPECT_EQ(directoryError.rfind("[DB] ERROR: Could not create directory '" + dir.file("blocker") + "': ", 0), 0u)
        << directoryError;

    SqliteDatabase directory(dir.path().string());
    testing::internal::CaptureStderr();
    EXPECT_THROW(directory.Open(), std::runtime_error);
    // The full stderr text is compared, including the trailing newline. 14 is SQLite's
    // SQLITE_CANTOPEN result code.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[DB] FATAL: sqlite3_open_v2 failed (14): unable to open database file\n");
}

TEST(SqliteSchema, DebugCheckPrintsSizeAndCounts) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    SqliteDatabase db(path);
    db.Open();
    // The size is read before capturing because DebugCheck reports the file's current size, and
    // the expected text has to be built from the same value.
    const auto size = std::filesystem::file_size(path);

    testing::internal::CaptureStdout();
    db.DebugCheck();
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared exactly. The framing character is repeated 30 times after the
    // title and 46 times on the closing line. The counts are those of a freshly seeded file: no
    // users, one channel, five groups, no keys and no bans.
    EXPECT_EQ(
        out, "[DB] \xE2\x94\x80\xE2\x94\x80 Debug Check " +
                 [] {
                     std::string s;
                     for (int i = 0; i < 30; ++i) s += "\xE2\x94\x80";
                     return s;
                 }() +
                 "\n[DB]  Path    : " + path + "\n[DB]  Exists  : YES\n[DB]  Size    : " + std::to_string(size) +
                 " bytes\n[DB]  Users         : 0\n[DB]  Channels      : 1\n[DB]  ServerGroups  : 5\n"
                 "[DB]  PrivilegeKeys : 0\n[DB]  Bans          : 0\n[DB] " +
                 [] {
                     std::string s;
                     for (int i = 0; i < 46; ++i) s += "\xE2\x94\x80";
                     return s;
                 }() +
                 "\n");
}

TEST(SqliteSchema, OpenReportsACorruptPageAndKeepsRunning) {
    TempDir dir;
    const std::string path = dir.file("server.db");
    {
        SqliteDatabase db(path);
        db.Open();
    }
    int64_t page = 0;
    int64_t pageSize = 0;
    {
        RawDb raw(path);
        // Leaving WAL mode moves all pages into the main file and removes the WAL file. Otherwise
        // a copy of a page still in the WAL could hide the bytes overwritten below.
        raw.exec("PRAGMA journal_mode=DELETE");
        raw.exec("CREATE TABLE filler(x BLOB)");
        // 200 rows of 1000 random bytes make filler span many pages, so its root page is a real
        // page inside the file.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
            "INSERT INTO filler SELECT randomblob(1000) FROM n");
        // rootpage is numbered from 1. The byte offset of page p is (p - 1) * pageSize; for
        // example, page 20 with 4096-byte pages starts at 77824.
        page = std::stoll(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name='filler'"));
        pageSize = std::stoll(raw.scalar("PRAGMA page_size"));
    }
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((page - 1) * pageSize);
        // The whole page is overwritten with one repeated byte, which destroys that page's
        // structure while every other page stays intact.
        const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    {
        LogCapture log;
        SqliteDatabase db(path);
        // A damaged page must not stop Open. It is only reported through the quick_check log line.
        EXPECT_NO_THROW(db.Open());
        EXPECT_GT(log.count("[DB] quick_check of " + path + " found problems: "), 0u);
        // Channels sits on pages other than filler's root, so reading it still works.
        EXPECT_EQ(db.GetChannels().size(), 1u);  // the rest of the file still serves
    }
    {
        LogCapture log;
        // An intact file must produce no quick_check message at all, so the report only appears
        // when problems are found.
        SqliteDatabase healthy(dir.file("healthy.db"));
        healthy.Open();
        EXPECT_EQ(log.count("quick_check"), 0u);
    }
}

TEST(SqliteSchema, DebugCheckOfAMissingFileSaysSo) {
    TempDir dir;
    // The file is never opened or created before DebugCheck runs, so every table count fails.
    SqliteDatabase db(dir.file("never-opened.db"));
    LogCapture log;  // the failing counts are logged as errors
    testing::internal::CaptureStdout();
    db.DebugCheck();
    const std::string out = testing::internal::GetCapturedStdout();
    // A missing file is reported as NO!, every count prints as -1 and the Size line is left out
    // entirely.
    EXPECT_NE(out.find("[DB]  Exists  : NO!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[DB]  Users         : -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[DB]  Bans          : -1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Size"), std::string::npos);
}

}  // namespace
}  // namespace Brimwell::DB
