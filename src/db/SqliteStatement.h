// SqliteStatement: one prepared statement (RAII over sqlite3_stmt*), plus CheckResult, the
// single place where SQLite result codes become logged runtime errors.
// Used only by SqliteDatabase under its instance lock; finalized when the owner's scope ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

    int step();              // the raw result code
    void stepChecked();      // CheckResult with the operation's context
    void reset();            // ready for new bindings

    int64_t int64At(int column) const;
    int32_t int32At(int column) const;  // low 32 bits
    bool boolAt(int column) const;      // non-zero = true
    std::string textAt(int column) const;  // NULL reads as ""

private:
    sqlite3_stmt* stmt_ = nullptr;
    std::string context_;
};

}  // namespace Brimwell::DB
