// Helpers for the database tests: a temporary directory removed with its contents, a raw
// SQLite connection to build and inspect files behind SqliteDatabase's back.
// Each object belongs to one test and ends with it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "base/Logger.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace Brimwell::DB::DbTest {

using TempDir = Brimwell::Test::TempDir;
using LogCapture = Brimwell::Test::LogCapture;

// A second connection to the same file, as an operator's sqlite3 shell would be.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("raw exec: " + message + " in " + sql);
        }
    }

    // Every row of a query, each column rendered as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(db_) + " in " + sql);
        }
        std::vector<std::vector<std::string>> result;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                row.emplace_back(text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return result;
    }

    std::string scalar(const std::string& sql) {
        const auto all = rows(sql);
        return all.empty() || all[0].empty() ? "<none>" : all[0][0];
    }
    int64_t count(const std::string& table) { return std::stoll(scalar("SELECT COUNT(*) FROM " + table)); }

private:
    sqlite3* db_ = nullptr;
};

// Tables, their columns with type, constraints and defaults, indexes and foreign keys, as
// sorted text lines: equal lines mean equal schemas.
inline std::vector<std::string> describeSchema(RawDb& raw) {
    std::vector<std::string> lines;
    for (const auto& table :
         raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        const std::string& t = table[0];
        for (const auto& c : raw.rows("PRAGMA table_info(" + t + ")")) {
            // cid, name, type, notnull, dflt_value, pk
            lines.push_back(t + "." + c[1] + " " + c[2] + (c[3] == "1" ? " NOT NULL" : "") +
                            (c[4] != "NULL" ? " DEFAULT " + c[4] : "") + (c[5] != "0" ? " PK" + c[5] : ""));
        }
        for (const auto& index : raw.rows("PRAGMA index_list(" + t + ")")) {
            // seq, name, unique, origin, partial; automatic indexes are named by their origin
            std::string columns;
            for (const auto& col : raw.rows("PRAGMA index_info(" + index[1] + ")")) {
                columns += (columns.empty() ? "" : ",") + col[2];
            }
            const std::string name = index[3] == "c" ? index[1] : index[3];
            lines.push_back(t + " index " + name + (index[2] == "1" ? " UNIQUE" : "") + " (" + columns + ")");
        }
        for (const auto& fk : raw.rows("PRAGMA foreign_key_list(" + t + ")")) {
            // id, seq, table, from, to, on_update, on_delete, match
            lines.push_back(t + "." + fk[3] + " -> " + fk[2] + "." + fk[4] + " ON DELETE " + fk[6]);
        }
        if (raw.scalar("SELECT sql FROM sqlite_master WHERE name='" + t + "'").find("AUTOINCREMENT") !=
            std::string::npos) {
            lines.push_back(t + " AUTOINCREMENT");
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace Brimwell::DB::DbTest
