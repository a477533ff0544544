#include "db/SqliteDatabase.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/Files.h"
#include "base/Logger.h"
#include "db/Schema.h"

namespace Brimwell::DB {

namespace {

// READWRITE with CREATE makes SQLite create a missing file. FULLMUTEX opens the connection in
// serialized mode, so SQLite guards the handle as well as the class mutex.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// Open applies these in this order on every start, because most of them last only as long as the
// connection. A negative cache_size is in KiB, so -8000 asks for about 8 MB of page cache.
// busy_timeout waits up to 5000 ms on a locked database, and wal_autocheckpoint is counted in
// pages.
constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode = WAL",  "PRAGMA foreign_keys = ON",  "PRAGMA synchronous = NORMAL",
    "PRAGMA temp_store = MEMORY", "PRAGMA cache_size = -8000", "PRAGMA wal_autocheckpoint = 1000",
    "PRAGMA busy_timeout = 5000",
};

// The column order of each SELECT prefix is the index order used by the matching map function
// below, so a new column must be added in both places at the same position. Callers append WHERE
// or ORDER BY clauses with concat.
constexpr std::string_view kSelectUser = "SELECT id, nickname, unique_identifier, created_at, role FROM Users";
constexpr std::string_view kSelectChannel =
    "SELECT id, parent_id, name, description, password, has_password, max_users, sort_order, is_permanent, "
    "required_role, channel_type, log_mode, icon_url, banner_url, text_color, message_count FROM Channels";
constexpr std::string_view kSelectServerGroup = "SELECT id, name, priority, default_perm FROM ServerGroups";
constexpr std::string_view kSelectPermission =
    "SELECT id, target_type, target_id, permission_name, value, priority FROM Permissions";
constexpr std::string_view kSelectPrivilegeKey =
    "SELECT id, token, type, target_id, created_at, used, description FROM PrivilegeKeys";
constexpr std::string_view kSelectRegisteredUser =
    "SELECT id, username, display_name, password_hash, session_token, role, created_at, last_login_at "
    "FROM RegisteredUsers";
constexpr std::string_view kSelectBotToken =
    "SELECT id, token, bot_name, description, permissions, active, created_at, last_used_at FROM BotTokens";

// Joins a SELECT prefix and its clause into the SQL text passed to the statement cache.
std::string concat(std::string_view a, std::string_view b) {
    std::string text(a);
    text.append(b);
    return text;
}

// Operator-facing lines go straight to the console and are flushed at once so that pipes and
// service managers see them in order with the log.
void printLine(FILE* stream, std::string_view text) {
    // Writes by size rather than as a C string, so the view need not end in a NUL.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Each map function reads the current row of a stepped statement by column index. The struct's
// aggregate field order must therefore match the column order of its SELECT.
User mapUser(const SqliteStatement& s) {
    return User{s.int64At(0), s.textAt(1), s.textAt(2), s.int64At(3), s.int32At(4)};
}

// Assigned field by field: sixteen columns, 0 to 15, in kSelectChannel order.
Channel mapChannel(const SqliteStatement& s) {
    Channel c;
    c.id = s.int64At(0);
    c.parent_id = s.int64At(1);
    c.name = s.textAt(2);
    c.description = s.textAt(3);
    c.password = s.textAt(4);
    c.has_password = s.boolAt(5);
    c.max_users = s.int32At(6);
    c.sort_order = s.int32At(7);
    c.is_permanent = s.boolAt(8);
    c.required_role = s.int32At(9);
    c.channel_type = s.int32At(10);
    c.log_mode = s.boolAt(11);
    c.icon_url = s.textAt(12);
    c.banner_url = s.textAt(13);
    c.text_color = s.textAt(14);
    c.message_count = s.int64At(15);
    return c;
}

ServerGroup mapServerGroup(const SqliteStatement& s) {
    return ServerGroup{s.int64At(0), s.textAt(1), s.int32At(2), s.int32At(3)};
}

Permission mapPermission(const SqliteStatement& s) {
    return Permission{s.int64At(0), s.textAt(1), s.int64At(2), s.textAt(3), s.int32At(4), s.int32At(5)};
}

PrivilegeKey mapPrivilegeKey(const SqliteStatement& s) {
    return PrivilegeKey{s.int64At(0), s.textAt(1), s.textAt(2), s.int64At(3), s.int64At(4), s.boolAt(5), s.textAt(6)};
}

RegisteredUser mapRegisteredUser(const SqliteStatement& s) {
    return RegisteredUser{s.int64At(0), s.textAt(1),  s.textAt(2),  s.textAt(3),
                          s.textAt(4),  s.int32At(5), s.int64At(6), s.int64At(7)};
}

// PrivateMessage has no SELECT constant; its columns come from the query in GetPrivateMessages.
PrivateMessage mapPrivateMessage(const SqliteStatement& s) {
    return PrivateMessage{s.int64At(0), s.int64At(1), s.int64At(2), s.textAt(3),
                          s.textAt(4),  s.int64At(5), s.boolAt(6)};
}

BotToken mapBotToken(const SqliteStatement& s) {
    return BotToken{s.int64At(0), s.textAt(1), s.textAt(2),  s.textAt(3),
                    s.int32At(4), s.boolAt(5), s.int64At(6), s.int64At(7)};
}

// Columns in the order selected by GetBans.
BanRecord mapBan(const SqliteStatement& s) {
    return BanRecord{s.int64At(0), s.textAt(1), s.textAt(2), s.textAt(3), s.int64At(4), s.int64At(5), s.int64At(6)};
}

using Binder = std::function<void(SqliteStatement&)>;

// Reads never check their step: a failing step ends the list (or yields nothing) quietly.
template <typename Map>
auto queryOne(StatementCache& cache, sqlite3* db, std::string_view sql, std::string_view context, const Binder& bind,
              Map map) -> std::optional<decltype(map(std::declval<const SqliteStatement&>()))> {
    SqliteStatement stmt = cache.get(db, sql, context);
    // A null Binder means the SQL has no parameters.
    if (bind) bind(stmt);
    // Only the first row is mapped. No match (SQLITE_DONE) and any error both give nullopt, so
    // callers cannot tell them apart.
    if (stmt.step() != SQLITE_ROW) return std::nullopt;
    return map(stmt);
}

template <typename Map>
auto queryAll(StatementCache& cache, sqlite3* db, std::string_view sql, std::string_view context, const Binder& bind,
              Map map) -> std::vector<decltype(map(std::declval<const SqliteStatement&>()))> {
    // Rows are mapped one at a time while step yields SQLITE_ROW. An error partway through returns
    // the rows read so far.
    std::vector<decltype(map(std::declval<const SqliteStatement&>()))> rows;
    SqliteStatement stmt = cache.get(db, sql, context);
    if (bind) bind(stmt);
    while (stmt.step() == SQLITE_ROW) rows.push_back(map(stmt));
    return rows;
}

// Leading white space, then digits up to the first non-digit. Absent, empty or beyond 32 bits:
// nothing, so the caller keeps its default.
std::optional<uint32_t> parseUnsigned(std::string_view text, int base) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    uint32_t value = 0;
    // from_chars stops at the first character that is not a digit in the base and ignores the
    // rest, so "ff8800zz" in base 16 gives 0xFF8800 = 16746496. A sign or no digits gives
    // invalid_argument, a value above 4294967295 gives result_out_of_range, and both become
    // nullopt.
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value, base);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// Runs a script and reports whether it failed; `message` gets SQLite's text, if it gave one.
bool execFails(sqlite3* db, std::string_view sql, std::optional<std::string>& message) {
    // sqlite3_exec needs a NUL-terminated string, hence the copy. It runs the script's statements
    // in turn and stops at the first failure, leaving the earlier ones applied.
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    // Cleared first, so a message left in the same optional by an earlier call is never reported
    // for this one.
    message.reset();
    if (error != nullptr) {
        message = error;
        sqlite3_free(error);
    }
    return rc != SQLITE_OK;
}

}  // namespace

// Only stores the path; no connection exists until Open.
SqliteDatabase::SqliteDatabase(std::string file) : path(std::move(file)) {}

SqliteDatabase::~SqliteDatabase() = default;

SqliteDatabase::TransactionGuard::~TransactionGuard() {
    // Does nothing once commitWrite or an explicit rollback has disarmed the guard, or when no
    // transaction is open.
    if (!armed_ || !owner_.inTransaction) return;
    try {
        owner_.Exec("ROLLBACK");
    } catch (const std::exception&) {
        // The error that brought us here is the one the caller needs; SQLite ends the
        // transaction itself when it cannot roll back.
    }
    // Cleared whether or not ROLLBACK succeeded, so a later guard does not try to roll back a
    // transaction that is no longer open.
    owner_.inTransaction = false;
}

// Locks because now() reads clock_ while callers hold the mutex.
void SqliteDatabase::setClockForTest(Clock clock) {
    std::lock_guard lock(mutex);
    clock_ = std::move(clock);
}

int64_t SqliteDatabase::now() const {
    // now() takes no lock, because every caller here already holds the mutex. Without a test clock
    // it returns whole seconds since the Unix epoch from std::time.
    if (clock_) return clock_();
    return static_cast<int64_t>(std::time(nullptr));
}

// Runs unprepared SQL, possibly several statements. Any failure becomes a runtime_error carrying
// the SQL text and SQLite's message, or "unknown" when SQLite gave none.
void SqliteDatabase::Exec(std::string_view sql) {
    std::optional<std::string> message;
    if (execFails(db.get(), sql, message)) {
        throw std::runtime_error(fmt::format("Exec failed [{}]: {}", sql, message.value_or("unknown")));
    }
}

void SqliteDatabase::ExecKept(std::string_view sql) {
    // Used for statements run again and again, such as BEGIN IMMEDIATE and COMMIT. The SQL also
    // serves as its cache context, so it is prepared once and reused. Only a single statement can
    // run this way, and SQLITE_ROW counts as success alongside SQLITE_DONE.
    SqliteStatement stmt = statements.get(db.get(), sql, sql);
    const int rc = stmt.step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(fmt::format("Exec failed [{}]: {}", sql, sqlite3_errmsg(db.get())));
    }
}

// ---------------------------------------------------------------------------------------------
// Opening, schema and upgrades

void SqliteDatabase::Open() {
    // The lock is held through the open, the migration and the snapshot load, so no other method
    // can reach a half-initialised handle.
    std::lock_guard lock(mutex);
    namespace fs = std::filesystem;

    // A bare file name has an empty parent path, and then no directory is made.
    const fs::path directory = fs::path(path).parent_path();
    if (!directory.empty()) {
        bool created = false;
        try {
            // Its result only decides whether the "Created directory" line is printed. A
            // filesystem_error is reported on stderr and rethrown below.
            created = createPrivateDirectories(directory);
        } catch (const fs::filesystem_error& e) {
            const std::string reason = e.code().message();
            printLine(stderr,
                      fmt::format("[DB] ERROR: Could not create directory '{}': {}", directory.string(), reason));
            // Rethrown as runtime_error with the system's reason text.
            throw std::runtime_error("[DB] Directory creation failed: " + reason);
        }
        if (created) printLine(stdout, "[DB] Created directory: " + directory.string());
    }

    printLine(stdout, "[DB] Opening database: " + path);
    sqlite3* handle = nullptr;
    // A new database is created 0600 first: SQLite gives its -wal and -shm files the database's mode.
    if (path != ":memory:") createPrivateFile(path);
    // On failure SQLite may still return a handle, which holds the best error text and must be
    // closed. Without a handle, sqlite3_errstr describes the bare code.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        printLine(stderr, fmt::format("[DB] FATAL: sqlite3_open_v2 failed ({}): {}", rc, message));
        if (handle != nullptr) sqlite3_close_v2(handle);
        throw std::runtime_error("[DB] Cannot open database: " + message);
    }
    // db takes ownership here; later methods reach the connection through db.get().
    db.reset(handle);
    printLine(stdout, "[DB] Database file opened successfully.");
    log(LogLevel::INFO, "[DB] Opened database: {}", path);

    // A file that is not a database is first noticed here, by the journal-mode PRAGMA.
    for (const std::string_view pragma : kPragmas) Exec(pragma);
    // QuickCheck only logs, so a damaged database still opens.
    QuickCheck();

    // 0 means there is no SchemaInfo table or no row in it, which is how a new file looks.
    const int version = GetSchemaVersion();
    if (version == 0) {
        // The texts say version 1 because operators' scripts look for them; what is created
        // is the current schema, kSchemaVersion.
        printLine(stdout, "[DB] Fresh database – creating schema v1…");
        log(LogLevel::INFO, "[DB] Creating fresh database schema (version 1)");
        CreateSchema();
        printLine(stdout, "[DB] Schema created.");
    } else if (version >= kSchemaVersion) {
        printLine(stdout, fmt::format("[DB] Schema is up to date (v{}).", version));
        log(LogLevel::INFO, "[DB] Schema version {} is current.", version);
    } else {
        printLine(stdout, fmt::format("[DB] Migrating schema from v{} → v{}…", version, kSchemaVersion));
        log(LogLevel::INFO, "[DB] Running database migrations from v{}", version);
        // Each step above the stored version runs, then the stored version is set to
        // kSchemaVersion.
        RunMigrations(version);
    }

    // Loaded after any schema change, so the snapshots see the current columns. Clearing
    // snapshotStale lets GetChannels, GetServerGroups and GetAllPermissions answer from memory
    // until a write sets the flag again; nothing else here clears it.
    channelSnapshot = readChannels();
    serverGroupSnapshot = readServerGroups();
    permissionSnapshot = readAllPermissions();
    snapshotStale = false;

    log(LogLevel::INFO, "[DB] Database initialized: {}", path);
    printLine(stdout, "[DB] Database ready: " + path);
}

void SqliteDatabase::QuickCheck() {
    // A corrupt page otherwise shows only when something reads it, perhaps months later.
    constexpr int kLinesShown = 5;
    // Keeps at most kLinesShown lines other than "ok". It adds one more entry when stepping ends
    // in an error, and the exception text if preparing or stepping throws. Two problems a and b
    // are logged as "a | b".
    std::vector<std::string> problems;
    try {
        SqliteStatement check(db.get(), "PRAGMA quick_check", "QuickCheck");
        int rc = SQLITE_ROW;
        while ((rc = check.step()) == SQLITE_ROW) {
            std::string line = check.textAt(0);
            if (line == "ok") continue;
            if (problems.size() < kLinesShown) problems.push_back(std::move(line));
        }
        if (rc != SQLITE_DONE) problems.push_back(sqlite3_errmsg(db.get()));
    } catch (const std::exception& e) {
        problems.push_back(e.what());
    }
    if (problems.empty()) return;
    std::string joined;
    for (const auto& line : problems) joined += (joined.empty() ? "" : " | ") + line;
    log(LogLevel::ERROR, "[DB] quick_check of {} found problems: {}", path, joined);
}

int SqliteDatabase::GetSchemaVersion() {
    // sqlite_master is checked first because SQLite cannot prepare a SELECT from a missing
    // SchemaInfo table.
    SqliteStatement exists(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='SchemaInfo'",
                           "GetSchemaVersion");
    if (exists.step() != SQLITE_ROW || exists.int64At(0) == 0) return 0;
    SqliteStatement version(db.get(), "SELECT version FROM SchemaInfo LIMIT 1", "GetSchemaVersion");
    if (version.step() != SQLITE_ROW) return 0;
    // Only the first row is read; RunMigrations later sets the version on every row.
    return version.int32At(0);
}

void SqliteDatabase::CreateSchema() {
    // BEGIN IMMEDIATE takes the write lock at once, so the whole schema appears in one commit or
    // not at all.
    Exec("BEGIN IMMEDIATE");
    try {
        std::string script;
        // The parts are joined into one script so a single sqlite3_exec runs them in order. A
        // failure at any statement leaves the earlier ones for the ROLLBACK below to undo.
        for (const std::string_view part : Schema::kFreshSchemaParts) script.append(part);
        std::optional<std::string> message;
        if (execFails(db.get(), script, message)) {
            throw std::runtime_error("Schema creation failed: " + message.value_or("unknown"));
        }
        Exec("COMMIT");
    } catch (...) {
        try {
            Exec("ROLLBACK");
        } catch (const std::exception&) {
            // Keep the cause; a failed rollback still leaves no committed schema.
        }
        // Rethrows the original exception, which makes Open fail.
        throw;
    }
    // Seeding runs after COMMIT in its own transaction, so the schema stays committed even if
    // seeding throws.
    seedDefaults();
}

void SqliteDatabase::seedDefaults() {
    {
        SqliteStatement count(db.get(), "SELECT COUNT(*) FROM ServerGroups", "CreateSchema");
        // Any existing server group means the database has been seeded already, so the defaults
        // are not inserted twice.
        if (count.step() == SQLITE_ROW && count.int64At(0) >= 1) return;
    }
    Exec("BEGIN IMMEDIATE");
    try {
        // Each seed statement goes through Exec, so the first failure throws and the whole seed is
        // rolled back.
        for (const std::string_view insert : Schema::kSeedStatements) Exec(insert);
        Exec("COMMIT");
    } catch (...) {
        try {
            Exec("ROLLBACK");
        } catch (const std::exception&) {}
        throw;
    }
    log(LogLevel::INFO, "Seeded default server groups and lobby channel");
}

// Runs every step above fromVersion in ascending order, each in autocommit, so each step commits
// on its own. Only the v2 and v8 steps throw; the other steps ignore their failures, so a second
// run after an interrupted upgrade gets past columns that already exist. For fromVersion 5 the v6,
// v7, v8, v9 and v10 steps run, and then the version is bumped.
void SqliteDatabase::RunMigrations(int fromVersion) {
    sqlite3* handle = db.get();
    std::optional<std::string> message;

    if (fromVersion < 2) {
        // A throw here happens before the version bump, so SchemaInfo keeps the old version and
        // the next Open starts again from it.
        if (execFails(handle, Schema::kAccountsMessagesBots, message)) {
            throw std::runtime_error("Migration v2 failed: " + message.value_or("unknown"));
        }
        log(LogLevel::INFO, "[DB] Migration v1→v2 applied (RegisteredUsers, PrivateMessages, BotTokens)");
    }
    if (fromVersion < 3) {
        // The script stops at its first error, so an existing column would also skip the table.
        if (execFails(handle, Schema::kMigrationV3, message)) execFails(handle, Schema::kServerSettings, message);
        log(LogLevel::INFO, "[DB] Migration v2→v3 applied (channel_type, ServerSettings)");
    }

    struct TolerantStep {
        int to;
        std::string_view sql;
        std::string_view logLine;
    };
    // These steps only add a column. Any error is dropped, and the log line is written either way.
    static constexpr TolerantStep kAlterSteps[] = {
        {4, Schema::kMigrationV4, "[DB] Migration v3→v4 applied (Channels.log_mode)"},
        {5, Schema::kMigrationV5, "[DB] Migration v4→v5 applied (Users.role)"},
        {6, Schema::kMigrationV6, "[DB] Migration v5→v6 applied (Channels.icon_url)"},
        {7, Schema::kMigrationV7, "[DB] Migration v6→v7 applied (Channels.banner_url)"},
    };
    for (const TolerantStep& step : kAlterSteps) {
        if (fromVersion >= step.to) continue;
        execFails(handle, step.sql, message);  // "duplicate column": already there
        log(LogLevel::INFO, step.logLine);
    }

    if (fromVersion < 8) {
        // Unlike the column steps, a failure to create this table stops the upgrade.
        if (execFails(handle, Schema::kChannelContent, message)) {
            throw std::runtime_error("Migration v8 failed: " + message.value_or("(no message)"));
        }
        log(LogLevel::INFO, "[DB] Migration v7→v8 applied (ChannelContent table)");
    }
    if (fromVersion < 9) {
        execFails(handle, Schema::kMigrationV9, message);
        log(LogLevel::INFO, "[DB] Migration v8→v9 applied (Channels.text_color)");
    }
    if (fromVersion < 10) {
        execFails(handle, Schema::kMigrationV10, message);
        log(LogLevel::INFO, "[DB] Migration v9→v10 applied (Channels.message_count)");
    }

    // Runs after all the steps. An exception from any step leaves the stored version unchanged.
    SqliteStatement bump(handle, "UPDATE SchemaInfo SET version = ?", "RunMigrations version bump");
    bump.bind(1, static_cast<int64_t>(kSchemaVersion));
    bump.stepChecked();
}

void SqliteDatabase::DebugCheck() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so an unreadable path prints NO!.
    const bool exists = fs::exists(path, ec);

    printLine(stdout, "[DB] ── Debug Check ──────────────────────────────");
    printLine(stdout, "[DB]  Path    : " + path);
    printLine(stdout, std::string("[DB]  Exists  : ") + (exists ? "YES" : "NO!"));
    if (exists) printLine(stdout, fmt::format("[DB]  Size    : {} bytes", fs::file_size(path)));

    struct Count {
        std::string_view label;
        std::string_view sql;
    };
    static constexpr Count kCounts[] = {
        {"[DB]  Users         : ", "SELECT COUNT(*) FROM Users"},
        {"[DB]  Channels      : ", "SELECT COUNT(*) FROM Channels"},
        {"[DB]  ServerGroups  : ", "SELECT COUNT(*) FROM ServerGroups"},
        {"[DB]  PrivilegeKeys : ", "SELECT COUNT(*) FROM PrivilegeKeys"},
        {"[DB]  Bans          : ", "SELECT COUNT(*) FROM Bans"},
    };
    // Locked only for the queries, since the file checks above do not use the connection.
    std::lock_guard lock(mutex);
    for (const Count& count : kCounts) {
        // Stays -1 when the count cannot be prepared, fails, or returns no row.
        int64_t value = -1;
        try {
            SqliteStatement stmt(db.get(), count.sql, "DebugCheck");
            if (stmt.step() == SQLITE_ROW) value = stmt.int64At(0);
        } catch (const std::exception&) {
            // Already logged as an ERROR; a diagnostic keeps going and shows -1.
        }
        printLine(stdout, fmt::format("{}{}", count.label, value));
    }
    printLine(stdout, "[DB] ──────────────────────────────────────────────");
}

// ---------------------------------------------------------------------------------------------
// Write pattern

void SqliteDatabase::beginWrite() {
    // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after
    // busy_timeout, rather than partway through the write. ExecKept throws before inTransaction is
    // set, so a failed BEGIN leaves the flag false.
    ExecKept("BEGIN IMMEDIATE");
    inTransaction = true;
}

void SqliteDatabase::commitWrite(TransactionGuard& guard) {
    // The flag is cleared only after COMMIT succeeds, so a failed COMMIT leaves the guard armed to
    // roll back. snapshotStale makes the list getters read their tables again.
    ExecKept("COMMIT");
    inTransaction = false;
    snapshotStale = true;
    guard.disarm();
}

// Runs one bound statement in its own transaction and returns the connection's last insert rowid
// and this statement's change count. The guard is created only after BEGIN succeeds. An exception
// from bind, the step check or COMMIT therefore rolls back, and one from BEGIN leaves nothing to
// undo. rowId means something only for INSERT; UPDATE and DELETE callers use changes.
SqliteDatabase::WriteResult SqliteDatabase::write(std::string_view sql, std::string_view context,
                                                  const std::function<void(SqliteStatement&)>& bind, StepCheck check) {
    beginWrite();
    TransactionGuard guard(*this);
    WriteResult result;
    {
        // Reset before COMMIT, and before the guard's ROLLBACK on the error path.
        SqliteStatement stmt = statements.get(db.get(), sql, context);
        bind(stmt);
        const int rc = stmt.step();
        // With StepCheck::Unchecked a failed step raises nothing, and the transaction still
        // commits.
        if (check == StepCheck::Checked) CheckResult(rc, context);
        result.rowId = sqlite3_last_insert_rowid(db.get());
        // sqlite3_changes counts the rows changed by the most recent statement; an INSERT OR
        // IGNORE that skips its row gives 0.
        result.changes = sqlite3_changes(db.get());
    }
    commitWrite(guard);
    return result;
}

// The three read helpers take no lock and ignore the snapshot. They serve Open, which holds the
// mutex, and the getters once snapshotStale is set.
std::vector<Channel> SqliteDatabase::readChannels() {
    return queryAll(statements, db.get(), kSelectChannel, "GetChannels", nullptr, mapChannel);
}

std::vector<ServerGroup> SqliteDatabase::readServerGroups() {
    // The server-group list, whether from the snapshot or read fresh, has the highest priority
    // first.
    return queryAll(statements, db.get(), concat(kSelectServerGroup, " ORDER BY priority DESC"), "GetServerGroups",
                    nullptr, mapServerGroup);
}

std::vector<Permission> SqliteDatabase::readAllPermissions() {
    return queryAll(statements, db.get(), kSelectPermission, "GetAllPermissions", nullptr, mapPermission);
}

// ---------------------------------------------------------------------------------------------
// Identities

std::optional<User> SqliteDatabase::GetUserById(int64_t id) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectUser, " WHERE id = ?"), "GetUserById",
        [&](SqliteStatement& s) { s.bind(1, id); }, mapUser);
}

std::optional<User> SqliteDatabase::GetUserByIdentifier(const std::string& identifier) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectUser, " WHERE unique_identifier = ?"), "GetUserByIdentifier",
        [&](SqliteStatement& s) { s.bind(1, identifier); }, mapUser);
}

int64_t SqliteDatabase::SaveUser(const User& user) {
    std::lock_guard lock(mutex);
    const int64_t createdAt = nowOr(user.created_at);
    // INSERT OR REPLACE: if the new row breaks a uniqueness rule, SQLite deletes the old row
    // before inserting. The id returned is the new row's, which need not equal the replaced row's
    // id.
    return write("INSERT OR REPLACE INTO Users(nickname, unique_identifier, created_at, role) VALUES(?, ?, ?, ?)",
                 "SaveUser",
                 [&](SqliteStatement& s) {
                     s.bind(1, user.nickname);
                     s.bind(2, user.unique_identifier);
                     s.bind(3, createdAt);
                     s.bind(4, user.role);
                 })
        .rowId;
}

void SqliteDatabase::UpdateUserNickname(int64_t id, const std::string& nickname) {
    std::lock_guard lock(mutex);
    // An id with no row changes nothing and raises no error.
    write("UPDATE Users SET nickname = ? WHERE id = ?", "UpdateUserNickname", [&](SqliteStatement& s) {
        s.bind(1, nickname);
        s.bind(2, id);
    });
}

void SqliteDatabase::UpdateUserRole(int64_t id, int32_t role) {
    std::lock_guard lock(mutex);
    write("UPDATE Users SET role = ? WHERE id = ?", "UpdateUserRole", [&](SqliteStatement& s) {
        s.bind(1, role);
        s.bind(2, id);
    });
}

// ---------------------------------------------------------------------------------------------
// Server settings

ServerSettings SqliteDatabase::GetServerSettings() {
    std::lock_guard lock(mutex);
    // Starts from ServerSettings' defaults. A key missing from the table, an unknown key, or a
    // number that does not parse leaves the default in place.
    ServerSettings settings;
    SqliteStatement stmt = statements.get(db.get(), "SELECT key, value FROM ServerSettings", "GetServerSettings");
    while (stmt.step() == SQLITE_ROW) {
        const std::string key = stmt.textAt(0);
        std::string value = stmt.textAt(1);
        if (key == "name") {
            settings.name = std::move(value);
        } else if (key == "description") {
            settings.description = std::move(value);
        } else if (key == "icon_url") {
            settings.icon_url = std::move(value);
        } else if (key == "banner_url") {
            settings.banner_url = std::move(value);
        } else if (key == "welcome_message") {
            settings.welcome_message = std::move(value);
        } else if (key == "badge_config_json") {
            settings.badge_config_json = std::move(value);
        } else if (key == "accent_color") {
            // Read as bare hex, the form SaveServerSettings writes: "FF8800" becomes 16746496.
            if (const auto number = parseUnsigned(value, 16)) settings.accent_color = *number;
        } else if (key == "notify_channel_id") {
            if (const auto number = parseUnsigned(value, 10))
                settings.notify_channel_id = static_cast<uint16_t>(*number);
        } else if (key == "entry_channel_id") {
            if (const auto number = parseUnsigned(value, 10))
                settings.entry_channel_id = static_cast<uint16_t>(*number);
        }
    }
    return settings;
}

void SqliteDatabase::SaveServerSettings(const ServerSettings& settings) {
    std::lock_guard lock(mutex);
    // accent_color is masked to 24 bits and written as six upper-case hex digits: 0x12FF8800 as
    // "FF8800" and 0xABC as "000ABC". Each key is upserted by its own statement with no
    // surrounding transaction, so each commits alone; if one throws, the keys before it stay
    // saved.
    const std::pair<std::string_view, std::string> entries[] = {
        {"name", settings.name},
        {"description", settings.description},
        {"icon_url", settings.icon_url},
        {"banner_url", settings.banner_url},
        {"accent_color", fmt::format("{:06X}", settings.accent_color & 0xFFFFFFu)},
        {"notify_channel_id", std::to_string(settings.notify_channel_id)},
        {"entry_channel_id", std::to_string(settings.entry_channel_id)},
        {"welcome_message", settings.welcome_message},
        {"badge_config_json", settings.badge_config_json},
    };
    for (const auto& [key, value] : entries) {
        SqliteStatement stmt = statements.get(db.get(),
                                              "INSERT INTO ServerSettings(key,value) VALUES(?,?) ON CONFLICT(key) "
                                              "DO UPDATE SET value=excluded.value",
                                              "SaveServerSettings");
        stmt.bind(1, key);
        stmt.bind(2, value);
        stmt.stepChecked();
        // Set for every saved key, as commitWrite does, because these writes do not go through it.
        snapshotStale = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Channels

std::vector<Channel> SqliteDatabase::GetChannels() {
    std::lock_guard lock(mutex);
    // Returns a copy of the snapshot while it is fresh. After any write it reads Channels on every
    // call.
    if (!snapshotStale) return channelSnapshot;
    return readChannels();
}

std::optional<Channel> SqliteDatabase::GetChannel(int64_t id) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectChannel, " WHERE id = ?"), "GetChannel",
        [&](SqliteStatement& s) { s.bind(1, id); }, mapChannel);
}

namespace {
// The fourteen stored columns of a channel, in the order of both the INSERT and the UPDATE.
void bindChannelColumns(SqliteStatement& s, const Channel& c) {
    // id and message_count are not bound. SaveChannel lets SQLite choose the id, and neither
    // saving nor updating a channel overwrites its count.
    s.bind(1, c.parent_id);
    s.bind(2, c.name);
    s.bind(3, c.description);
    s.bind(4, c.password);
    s.bind(5, c.has_password);
    s.bind(6, c.max_users);
    s.bind(7, c.sort_order);
    s.bind(8, c.is_permanent);
    s.bind(9, c.required_role);
    s.bind(10, c.channel_type);
    s.bind(11, c.log_mode);
    s.bind(12, c.icon_url);
    s.bind(13, c.banner_url);
    s.bind(14, c.text_color);
}
}  // namespace

int64_t SqliteDatabase::SaveChannel(const Channel& channel) {
    std::lock_guard lock(mutex);
    // Returns the rowid SQLite gave the new channel.
    return write(
               "INSERT INTO Channels(parent_id,name,description,password,has_password,max_users,sort_order,"
               "is_permanent,required_role,channel_type,log_mode,icon_url,banner_url,text_color) "
               "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               "SaveChannel", [&](SqliteStatement& s) { bindChannelColumns(s, channel); })
        .rowId;
}

void SqliteDatabase::UpdateChannel(const Channel& channel) {
    std::lock_guard lock(mutex);
    write(
        "UPDATE Channels SET parent_id=?,name=?,description=?,password=?,has_password=?,max_users=?,"
        "sort_order=?,is_permanent=?,required_role=?,channel_type=?,log_mode=?,icon_url=?,banner_url=?,"
        "text_color=? WHERE id=?",
        "UpdateChannel", [&](SqliteStatement& s) {
            bindChannelColumns(s, channel);
            // id is the 15th parameter, the WHERE clause after the fourteen shared columns.
            s.bind(15, channel.id);
        });
}

void SqliteDatabase::DeleteChannel(int64_t id) {
    std::lock_guard lock(mutex);
    // An id with no row changes nothing and raises no error.
    write("DELETE FROM Channels WHERE id = ?", "DeleteChannel", [&](SqliteStatement& s) { s.bind(1, id); });
}

// Adds one and reads the new value back: 41 becomes 42, and 42 is returned. The update runs in
// autocommit, outside any transaction.
int64_t SqliteDatabase::IncrementChannelMessageCount(int64_t id) {
    std::lock_guard lock(mutex);
    {
        SqliteStatement update =
            statements.get(db.get(), "UPDATE Channels SET message_count = message_count + 1 WHERE id = ?",
                           "IncrementChannelMessageCount/update");
        update.bind(1, id);
        update.stepChecked();
    }
    // No transaction here, but the snapshot's counts are old now all the same.
    snapshotStale = true;
    SqliteStatement select =
        statements.get(db.get(), "SELECT message_count FROM Channels WHERE id = ?", "IncrementChannelMessageCount");
    select.bind(1, id);
    // 0 stands both for a channel with no row and for a failed read.
    return select.step() == SQLITE_ROW ? select.int64At(0) : 0;
}

void SqliteDatabase::AddChannelMessageCounts(const std::vector<MessageCountIncrement>& increments) {
    // Returns before locking or opening a transaction when there is nothing to add.
    if (increments.empty()) return;
    std::lock_guard lock(mutex);
    beginWrite();
    TransactionGuard guard(*this);
    {
        // An UPDATE, never an upsert: a count must not bring a deleted channel's row back.
        SqliteStatement stmt = statements.get(
            db.get(), "UPDATE Channels SET message_count = message_count + ? WHERE id = ?", "AddChannelMessageCounts");
        for (const MessageCountIncrement& increment : increments) {
            // The cached statement is reset before each rebinding so it can be stepped again. All
            // increments commit together, or none do if one throws. Channel 3 at 10 with added 5
            // ends at 15, and an id with no row changes nothing.
            stmt.reset();
            stmt.bind(1, increment.added);
            stmt.bind(2, increment.channel_id);
            stmt.stepChecked();
        }
    }
    commitWrite(guard);
}

std::optional<std::string> SqliteDatabase::GetChannelContent(int64_t channelId) {
    std::lock_guard lock(mutex);
    // nullopt when the channel has no content row.
    return queryOne(
        statements, db.get(), "SELECT content_json FROM ChannelContent WHERE channel_id = ?", "GetChannelContent",
        [&](SqliteStatement& s) { s.bind(1, channelId); }, [](const SqliteStatement& s) { return s.textAt(0); });
}

void SqliteDatabase::SetChannelContent(int64_t channelId, const std::string& json) {
    std::lock_guard lock(mutex);
    // An upsert keyed by channel_id: the first call inserts, and later calls replace content_json
    // and updated_at.
    const int64_t updatedAt = now();
    write(
        "INSERT INTO ChannelContent(channel_id, content_json, updated_at) VALUES(?,?,?) ON CONFLICT(channel_id) "
        "DO UPDATE SET   content_json = excluded.content_json,   updated_at   = excluded.updated_at",
        "SetChannelContent", [&](SqliteStatement& s) {
            s.bind(1, channelId);
            s.bind(2, json);
            s.bind(3, updatedAt);
        });
}

// ---------------------------------------------------------------------------------------------
// Groups and permissions

std::vector<ServerGroup> SqliteDatabase::GetServerGroups() {
    std::lock_guard lock(mutex);
    // Uses the same snapshot rule as GetChannels.
    if (!snapshotStale) return serverGroupSnapshot;
    return readServerGroups();
}

std::optional<ServerGroup> SqliteDatabase::GetServerGroup(int64_t id) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectServerGroup, " WHERE id = ?"), "GetServerGroup",
        [&](SqliteStatement& s) { s.bind(1, id); }, mapServerGroup);
}

int64_t SqliteDatabase::SaveServerGroup(const ServerGroup& group) {
    std::lock_guard lock(mutex);
    return write("INSERT INTO ServerGroups(name, priority, default_perm) VALUES(?, ?, ?)", "SaveServerGroup",
                 [&](SqliteStatement& s) {
                     s.bind(1, group.name);
                     s.bind(2, group.priority);
                     s.bind(3, group.default_perm);
                 })
        .rowId;
}

std::vector<ChannelGroup> SqliteDatabase::GetChannelGroups() {
    std::lock_guard lock(mutex);
    // Not part of the snapshots; reads ChannelGroups on every call.
    return queryAll(statements, db.get(), "SELECT id, name, default_perm FROM ChannelGroups", "GetChannelGroups",
                    nullptr, [](const SqliteStatement& s) {
                        return ChannelGroup{s.int64At(0), s.textAt(1), s.int32At(2)};
                    });
}

int64_t SqliteDatabase::SaveChannelGroup(const ChannelGroup& group) {
    std::lock_guard lock(mutex);
    return write("INSERT INTO ChannelGroups(name, default_perm) VALUES(?, ?)", "SaveChannelGroup",
                 [&](SqliteStatement& s) {
                     s.bind(1, group.name);
                     s.bind(2, group.default_perm);
                 })
        .rowId;
}

void SqliteDatabase::AssignUserToServerGroup(int64_t userId, int64_t groupId) {
    std::lock_guard lock(mutex);
    // INSERT OR IGNORE: a row that breaks a constraint is skipped without error, and the write
    // still commits.
    write("INSERT OR IGNORE INTO UserGroups(user_id, group_id) VALUES(?, ?)", "AssignUserToServerGroup",
          [&](SqliteStatement& s) {
              s.bind(1, userId);
              s.bind(2, groupId);
          });
}

void SqliteDatabase::RemoveUserFromServerGroup(int64_t userId, int64_t groupId) {
    std::lock_guard lock(mutex);
    write("DELETE FROM UserGroups WHERE user_id = ? AND group_id = ?", "RemoveUserFromServerGroup",
          [&](SqliteStatement& s) {
              s.bind(1, userId);
              s.bind(2, groupId);
          });
}

std::vector<int64_t> SqliteDatabase::GetUserServerGroups(int64_t userId) {
    std::lock_guard lock(mutex);
    // Returns bare group ids; no group details are joined in.
    return queryAll(
        statements, db.get(), "SELECT group_id FROM UserGroups WHERE user_id = ?", "GetUserServerGroups",
        [&](SqliteStatement& s) { s.bind(1, userId); }, [](const SqliteStatement& s) { return s.int64At(0); });
}

std::vector<Permission> SqliteDatabase::GetPermissionsFor(const std::string& targetType, int64_t targetId) {
    std::lock_guard lock(mutex);
    // Highest priority first. targetType and targetId together select the rows.
    return queryAll(
        statements, db.get(),
        concat(kSelectPermission, " WHERE target_type = ? AND target_id = ? ORDER BY priority DESC"),
        "GetPermissionsFor",
        [&](SqliteStatement& s) {
            s.bind(1, targetType);
            s.bind(2, targetId);
        },
        mapPermission);
}

std::vector<Permission> SqliteDatabase::GetAllPermissions() {
    std::lock_guard lock(mutex);
    // Uses the same snapshot rule as GetChannels.
    if (!snapshotStale) return permissionSnapshot;
    return readAllPermissions();
}

int64_t SqliteDatabase::SavePermission(const Permission& permission) {
    std::lock_guard lock(mutex);
    // INSERT OR REPLACE: a row that breaks a uniqueness rule is deleted and this one inserted, and
    // the new rowid is returned.
    return write(
               "INSERT OR REPLACE INTO Permissions(target_type, target_id, permission_name, value, priority) "
               "VALUES(?, ?, ?, ?, ?)",
               "SavePermission",
               [&](SqliteStatement& s) {
                   s.bind(1, permission.target_type);
                   s.bind(2, permission.target_id);
                   s.bind(3, permission.permission_name);
                   s.bind(4, permission.value);
                   s.bind(5, permission.priority);
               })
        .rowId;
}

void SqliteDatabase::DeletePermission(int64_t id) {
    std::lock_guard lock(mutex);
    write("DELETE FROM Permissions WHERE id = ?", "DeletePermission", [&](SqliteStatement& s) { s.bind(1, id); });
}

// ---------------------------------------------------------------------------------------------
// Privilege keys

bool SqliteDatabase::IsPrivilegeKeyValid(const std::string& token) {
    std::lock_guard lock(mutex);
    // Only reports; the key stays unused. No row, or an error, counts as 0 and gives false.
    const auto count = queryOne(
        statements, db.get(), "SELECT COUNT(*) FROM PrivilegeKeys WHERE token = ? AND used = 0", "IsPrivilegeKeyValid",
        [&](SqliteStatement& s) { s.bind(1, token); }, [](const SqliteStatement& s) { return s.int64At(0); });
    return count.value_or(0) > 0;
}

std::optional<PrivilegeKey> SqliteDatabase::GetPrivilegeKey(const std::string& token) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectPrivilegeKey, " WHERE token = ?"), "GetPrivilegeKey",
        [&](SqliteStatement& s) { s.bind(1, token); }, mapPrivilegeKey);
}

int64_t SqliteDatabase::CreatePrivilegeKey(const PrivilegeKey& key) {
    std::lock_guard lock(mutex);
    const int64_t createdAt = nowOr(key.created_at);
    return write(
               "INSERT INTO PrivilegeKeys(token, type, target_id, created_at, used, description) "
               "VALUES(?, ?, ?, ?, 0, ?)",
               "CreatePrivilegeKey",
               [&](SqliteStatement& s) {
                   s.bind(1, key.token);
                   s.bind(2, key.type);
                   s.bind(3, key.target_id);
                   s.bind(4, createdAt);
                   s.bind(5, key.description);
               })
        .rowId;
}

void SqliteDatabase::MarkPrivilegeKeyUsed(const std::string& token) {
    std::lock_guard lock(mutex);
    write("UPDATE PrivilegeKeys SET used = 1 WHERE token = ?", "MarkPrivilegeKeyUsed",
          [&](SqliteStatement& s) { s.bind(1, token); });
}

std::vector<PrivilegeKey> SqliteDatabase::GetPrivilegeKeysByType(const std::string& type, bool onlyUnused) {
    std::lock_guard lock(mutex);
    std::string sql = concat(kSelectPrivilegeKey, " WHERE type = ?");
    // The flag yields one of two SQL texts.
    if (onlyUnused) sql += " AND used = 0";
    return queryAll(
        statements, db.get(), sql, "GetPrivilegeKeysByType", [&](SqliteStatement& s) { s.bind(1, type); },
        mapPrivilegeKey);
}

std::vector<PrivilegeKey> SqliteDatabase::ListPrivilegeKeys() {
    std::lock_guard lock(mutex);
    // At most the 500 newest keys, by id.
    return queryAll(statements, db.get(), concat(kSelectPrivilegeKey, " ORDER BY id DESC LIMIT 500"),
                    "ListPrivilegeKeys", nullptr, mapPrivilegeKey);
}

void SqliteDatabase::RevokePrivilegeKey(int64_t id) {
    std::lock_guard lock(mutex);
    // Unchecked: a failing step does not throw, and an id with no row goes unreported.
    write(
        "UPDATE PrivilegeKeys SET used = 1 WHERE id = ?", "RevokePrivilegeKey",
        [&](SqliteStatement& s) { s.bind(1, id); }, StepCheck::Unchecked);
}

bool SqliteDatabase::ConsumePrivilegeKey(const std::string& token) {
    std::lock_guard lock(mutex);
    // The used = 0 condition and the mutex make checking and marking one step. Of two calls with
    // the same unused token, only the first changes a row and returns true. A used or unknown
    // token changes 0 rows and gives false.
    return write("UPDATE PrivilegeKeys SET used = 1 WHERE token = ? AND used = 0", "ConsumePrivilegeKey",
                 [&](SqliteStatement& s) { s.bind(1, token); })
               .changes == 1;
}

// ---------------------------------------------------------------------------------------------
// Registered accounts

std::optional<RegisteredUser> SqliteDatabase::GetRegisteredUserByName(const std::string& username) {
    std::lock_guard lock(mutex);
    // COLLATE NOCASE folds only ASCII letters, so "Alice" finds "alice".
    return queryOne(
        statements, db.get(), concat(kSelectRegisteredUser, " WHERE username = ? COLLATE NOCASE"),
        "GetRegisteredUserByName", [&](SqliteStatement& s) { s.bind(1, username); }, mapRegisteredUser);
}

std::optional<RegisteredUser> SqliteDatabase::GetRegisteredUserById(int64_t id) {
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectRegisteredUser, " WHERE id = ?"), "GetRegisteredUserById",
        [&](SqliteStatement& s) { s.bind(1, id); }, mapRegisteredUser);
}

std::optional<RegisteredUser> SqliteDatabase::GetRegisteredUserByToken(const std::string& sessionToken) {
    // Accounts that never logged in have an empty token; it must never match them.
    if (sessionToken.empty()) return std::nullopt;
    std::lock_guard lock(mutex);
    return queryOne(
        statements, db.get(), concat(kSelectRegisteredUser, " WHERE session_token = ?"), "GetRegisteredUserByToken",
        [&](SqliteStatement& s) { s.bind(1, sessionToken); }, mapRegisteredUser);
}

// Inserts a new account and returns its id, or -1 when the insert breaks a constraint, such as a
// name already taken. Other failures throw, and the guard rolls back.
int64_t SqliteDatabase::RegisterUser(const RegisteredUser& user) {
    std::lock_guard lock(mutex);
    const int64_t createdAt = nowOr(user.created_at);
    beginWrite();
    TransactionGuard guard(*this);
    bool nameTaken = false;
    int64_t id = 0;
    {
        // Prepared directly rather than from the cache, so the statement is finalised at the end
        // of this block, before ROLLBACK or COMMIT.
        SqliteStatement stmt(db.get(),
                             "INSERT INTO RegisteredUsers(username, display_name, password_hash, session_token, "
                             "role, created_at, last_login_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
                             "RegisterUser");
        stmt.bind(1, user.username);
        // An empty display name falls back to the username.
        stmt.bind(2, user.display_name.empty() ? user.username : user.display_name);
        stmt.bind(3, user.password_hash);
        stmt.bind(4, user.session_token);
        stmt.bind(5, user.role);
        stmt.bind(6, createdAt);
        stmt.bind(7, user.last_login_at);
        const int rc = stmt.step();
        // Masking to the low byte gives the primary code whether or not SQLite reports extended
        // codes. For example, SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19,
        // SQLITE_CONSTRAINT. Any kind of constraint failure takes this path.
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
            nameTaken = true;
        } else {
            CheckResult(rc, "RegisterUser");
            id = sqlite3_last_insert_rowid(db.get());
        }
    }
    if (nameTaken) {
        // Rolled back here rather than by the guard, which is then disarmed so its destructor does
        // nothing. snapshotStale is left as it was, since nothing changed.
        Exec("ROLLBACK");
        inTransaction = false;
        guard.disarm();
        return -1;
    }
    commitWrite(guard);
    return id;
}

bool SqliteDatabase::UpdateRegisteredUserToken(int64_t id, const std::string& token) {
    std::lock_guard lock(mutex);
    // Sets the token and the login time together; false means no account has this id.
    const int64_t loginAt = now();
    return write("UPDATE RegisteredUsers SET session_token=?, last_login_at=? WHERE id=?", "UpdateRegisteredUserToken",
                 [&](SqliteStatement& s) {
                     s.bind(1, token);
                     s.bind(2, loginAt);
                     s.bind(3, id);
                 })
               .changes > 0;
}

bool SqliteDatabase::UpdateRegisteredUserRole(int64_t id, int32_t role) {
    std::lock_guard lock(mutex);
    // false when no account has this id.
    return write("UPDATE RegisteredUsers SET role=? WHERE id=?", "UpdateRegisteredUserRole", [&](SqliteStatement& s) {
               s.bind(1, role);
               s.bind(2, id);
           }).changes > 0;
}

// ---------------------------------------------------------------------------------------------
// Direct messages

int64_t SqliteDatabase::SavePrivateMessage(const PrivateMessage& message) {
    std::lock_guard lock(mutex);
    const int64_t sentAt = nowOr(message.sent_at);
    return write(
               "INSERT INTO PrivateMessages(sender_user_id, recv_user_id, sender_nick, content, sent_at, "
               "read_by_recv) VALUES(?, ?, ?, ?, ?, ?)",
               "SavePrivateMessage",
               [&](SqliteStatement& s) {
                   s.bind(1, message.sender_user_id);
                   s.bind(2, message.recv_user_id);
                   s.bind(3, message.sender_nick);
                   s.bind(4, message.content);
                   s.bind(5, sentAt);
                   s.bind(6, message.read_by_recv);
               })
        .rowId;
}

std::vector<PrivateMessage> SqliteDatabase::GetPrivateMessages(int64_t userA, int64_t userB, int32_t limit) {
    std::lock_guard lock(mutex);
    // Covers both directions of the conversation, newest first: for users 1 and 2 the parameters
    // are 1, 2, 2, 1. SQLite treats a negative LIMIT as no upper bound.
    return queryAll(
        statements, db.get(),
        "SELECT id, sender_user_id, recv_user_id, sender_nick, content, sent_at, read_by_recv FROM "
        "PrivateMessages WHERE (sender_user_id=? AND recv_user_id=?) OR (sender_user_id=? AND "
        "recv_user_id=?) ORDER BY sent_at DESC LIMIT ?",
        "GetPrivateMessages",
        [&](SqliteStatement& s) {
            s.bind(1, userA);
            s.bind(2, userB);
            s.bind(3, userB);
            s.bind(4, userA);
            s.bind(5, limit);
        },
        mapPrivateMessage);
}

void SqliteDatabase::MarkMessagesRead(int64_t receiverId, int64_t senderId) {
    std::lock_guard lock(mutex);
    // Only unread messages from senderId to receiverId change; the other direction is left as it
    // is.
    write("UPDATE PrivateMessages SET read_by_recv=1 WHERE recv_user_id=? AND sender_user_id=? AND read_by_recv=0",
          "MarkMessagesRead", [&](SqliteStatement& s) {
              s.bind(1, receiverId);
              s.bind(2, senderId);
          });
}

// ---------------------------------------------------------------------------------------------
// Bot tokens

std::optional<BotToken> SqliteDatabase::GetBotToken(const std::string& token) {
    std::lock_guard lock(mutex);
    // A token that exists but is inactive gives nullopt, the same as an unknown one.
    return queryOne(
        statements, db.get(), concat(kSelectBotToken, " WHERE token=? AND active=1"), "GetBotToken",
        [&](SqliteStatement& s) { s.bind(1, token); }, mapBotToken);
}

int64_t SqliteDatabase::SaveBotToken(const BotToken& token) {
    std::lock_guard lock(mutex);
    const int64_t createdAt = nowOr(token.created_at);
    return write(
               "INSERT INTO BotTokens(token, bot_name, description, permissions, active, created_at, "
               "last_used_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
               "SaveBotToken",
               [&](SqliteStatement& s) {
                   s.bind(1, token.token);
                   s.bind(2, token.bot_name);
                   s.bind(3, token.description);
                   s.bind(4, token.permissions);
                   s.bind(5, token.active);
                   s.bind(6, createdAt);
                   s.bind(7, token.last_used_at);
               })
        .rowId;
}

void SqliteDatabase::UpdateBotTokenLastUsed(int64_t id) {
    std::lock_guard lock(mutex);
    const int64_t usedAt = now();
    write("UPDATE BotTokens SET last_used_at=? WHERE id=?", "UpdateBotTokenLastUsed", [&](SqliteStatement& s) {
        s.bind(1, usedAt);
        s.bind(2, id);
    });
}

std::vector<BotToken> SqliteDatabase::ListBotTokens() {
    std::lock_guard lock(mutex);
    // Lists every token, active or not.
    return queryAll(statements, db.get(), kSelectBotToken, "ListBotTokens", nullptr, mapBotToken);
}

void SqliteDatabase::DeleteBotToken(int64_t id) {
    std::lock_guard lock(mutex);
    write("DELETE FROM BotTokens WHERE id=?", "DeleteBotToken", [&](SqliteStatement& s) { s.bind(1, id); });
}

// ---------------------------------------------------------------------------------------------
// Channel order, bans, settings

void SqliteDatabase::ReorderChannels(const std::vector<int64_t>& channelIds) {
    // An empty list returns before locking.
    if (channelIds.empty()) return;
    std::lock_guard lock(mutex);
    beginWrite();
    TransactionGuard guard(*this);
    {
        SqliteStatement stmt =
            statements.get(db.get(), "UPDATE Channels SET sort_order=? WHERE id=?", "ReorderChannels");
        // sort_order becomes each id's index in the list: {7, 3, 9} gives 7 as 0, 3 as 1 and 9 as
        // 2. Channels not in the list keep their values, and all updates commit together.
        for (size_t i = 0; i < channelIds.size(); ++i) {
            stmt.reset();
            stmt.bind(1, static_cast<int64_t>(i));
            stmt.bind(2, channelIds[i]);
            stmt.stepChecked();
        }
    }
    commitWrite(guard);
}

void SqliteDatabase::SaveBan(const BanRecord& ban) {
    std::lock_guard lock(mutex);
    const int64_t createdAt = nowOr(ban.created_at);
    // expires_at is stored as given; IsBanned treats 0 as never expiring.
    write("INSERT INTO Bans(ip, nickname, reason, banned_by, expires_at, created_at) VALUES(?, ?, ?, ?, ?, ?)",
          "SaveBan", [&](SqliteStatement& s) {
              s.bind(1, ban.ip);
              s.bind(2, ban.nickname);
              s.bind(3, ban.reason);
              s.bind(4, ban.banned_by);
              s.bind(5, ban.expires_at);
              s.bind(6, createdAt);
          });
}

bool SqliteDatabase::IsBanned(const std::string& ip) {
    std::lock_guard lock(mutex);
    // A ban counts when it never expires (expires_at 0) or ends strictly after now. With now at
    // 1000, expires_at 1000 no longer bans and 1001 still does.
    const int64_t at = now();
    const auto count = queryOne(
        statements, db.get(), "SELECT COUNT(*) FROM Bans WHERE ip = ? AND (expires_at = 0 OR expires_at > ?)",
        "IsBanned",
        [&](SqliteStatement& s) {
            s.bind(1, ip);
            s.bind(2, at);
        },
        [](const SqliteStatement& s) { return s.int64At(0); });
    return count.value_or(0) > 0;
}

std::vector<BanRecord> SqliteDatabase::GetBans() {
    std::lock_guard lock(mutex);
    // Returns every row, expired bans included; IsBanned does the filtering by time.
    return queryAll(statements, db.get(),
                    "SELECT id, ip, nickname, reason, banned_by, expires_at, created_at FROM Bans", "GetBans", nullptr,
                    mapBan);
}

void SqliteDatabase::RemoveBan(int64_t id) {
    std::lock_guard lock(mutex);
    write("DELETE FROM Bans WHERE id = ?", "RemoveBan", [&](SqliteStatement& s) { s.bind(1, id); });
}

std::string SqliteDatabase::GetSetting(const std::string& key, const std::string& defaultValue) {
    std::lock_guard lock(mutex);
    // The default comes back both when the key has no row and when the read fails. This Settings
    // table is separate from ServerSettings.
    return queryOne(
               statements, db.get(), "SELECT value FROM Settings WHERE key = ?", "GetSetting",
               [&](SqliteStatement& s) { s.bind(1, key); }, [](const SqliteStatement& s) { return s.textAt(0); })
        .value_or(defaultValue);
}

void SqliteDatabase::SetSetting(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex);
    // Goes through write, so it commits alone and also marks the snapshots stale.
    write("INSERT OR REPLACE INTO Settings(key, value) VALUES(?, ?)", "SetSetting", [&](SqliteStatement& s) {
        s.bind(1, key);
        s.bind(2, value);
    });
}

}  // namespace Brimwell::DB
