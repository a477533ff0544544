// SqliteStatement: one prepared statement (RAII over sqlite3_stmt*), plus CheckResult, the
// single place where SQLite result codes become logged runtime errors, and StatementCache,
// the statements kept prepared per connection.
// Used only by SqliteDatabase under its instance lock; a statement of its own is finalized
// when the owner's scope ends, a borrowed cached one is reset and its bindings cleared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

namespace Brimwell::DB {

// Returns on SQLITE_OK, SQLITE_ROW and SQLITE_DONE; otherwise logs and throws
// "SQLite error in [context]: <description of rc>".
void CheckResult(int rc, std::string_view context);

class SqliteStatement {
public:
    // A preparation error throws with the SQL text as context; `context` names the operation
    // for binding and stepping errors.
    SqliteStatement(sqlite3* db, std::string_view sql, std::string_view context);
    // Borrows a statement of a StatementCache until this object ends; `inUse` is cleared then.
    SqliteStatement(sqlite3_stmt* cached, std::string_view context, bool& inUse);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1. Text is copied by SQLite, so temporaries are fine.
    void bind(int index, int64_t value);
    void bind(int index, int32_t value) { bind(index, static_cast<int64_t>(value)); }
    void bind(int index, bool value) { bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    void bind(int index, std::string_view text);
    void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
    void bind(int index, const char* text) { bind(index, std::string_view(text)); }

    int step();          // the raw result code
    void stepChecked();  // CheckResult with the operation's context
    void reset();        // ready for new bindings

    int64_t int64At(int column) const;
    int32_t int32At(int column) const;     // low 32 bits
    bool boolAt(int column) const;         // non-zero = true
    std::string textAt(int column) const;  // NULL reads as ""

private:
    sqlite3_stmt* stmt_ = nullptr;
    std::string_view context_;
    bool* inUse_ = nullptr;  // set when borrowed from a cache
};

// Statements prepared once per connection (SQLITE_PREPARE_PERSISTENT) and kept by SQL text,
// so hot operations skip the parse. Must be cleared before its connection closes.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The cached statement for `sql` (prepared on first use); a statement already borrowed by
    // an enclosing operation is not shared: that caller gets one of its own.
    SqliteStatement get(sqlite3* db, std::string_view sql, std::string_view context);
    void clear();

private:
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace Brimwell::DB
