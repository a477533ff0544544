#include "db/SqliteStatement.h"

#include <stdexcept>

#include "base/Logger.h"

namespace Brimwell::DB {

void CheckResult(int rc, std::string_view context) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    std::string message = "SQLite error in [";
    message.append(context);
    message.append("]: ");
    message.append(sqlite3_errstr(rc));
    log(LogLevel::ERROR, std::string_view(message));
    throw std::runtime_error(message);
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql, std::string_view context) : context_(context) {
    // The explicit length lets SQLite see the whole text, so a stray NUL cannot cut it short.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        CheckResult(rc, sql);
    }
}

SqliteStatement::SqliteStatement(sqlite3_stmt* cached, std::string_view context, bool& inUse)
    : stmt_(cached), context_(context), inUse_(&inUse) {
    inUse = true;
}

SqliteStatement::~SqliteStatement() {
    if (inUse_ == nullptr) {
        sqlite3_finalize(stmt_);
        return;
    }
    // A statement left unreset would pin its read snapshot: this connection would stop seeing
    // what others write, and a later COMMIT could not release its locks.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
}

// A failed bind would leave NULL in the parameter and store the wrong row, so it is an error
// of the operation like a failed step.
void SqliteStatement::bind(int index, int64_t value) { CheckResult(sqlite3_bind_int64(stmt_, index, value), context_); }

void SqliteStatement::bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    CheckResult(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), context_);
}

int SqliteStatement::step() { return sqlite3_step(stmt_); }

void SqliteStatement::stepChecked() { CheckResult(step(), context_); }

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

SqliteStatement StatementCache::get(sqlite3* db, std::string_view sql, std::string_view context) {
    auto it = entries_.find(std::string(sql));
    if (it == entries_.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc =
            sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            CheckResult(rc, sql);
        }
        it = entries_.emplace(std::string(sql), Entry{stmt, false}).first;
    }
    if (it->second.inUse) return SqliteStatement(db, sql, context);
    return SqliteStatement(it->second.stmt, context, it->second.inUse);
}

void StatementCache::clear() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
}

int64_t SqliteStatement::int64At(int column) const { return sqlite3_column_int64(stmt_, column); }

int32_t SqliteStatement::int32At(int column) const { return static_cast<int32_t>(int64At(column)); }

bool SqliteStatement::boolAt(int column) const { return int64At(column) != 0; }

std::string SqliteStatement::textAt(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace Brimwell::DB
