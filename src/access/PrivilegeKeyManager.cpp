/*
 * Manages single-use privilege keys in the shared database. At start-up, ensureServerAdminKey
 * either reprints an existing unused serveradmin key or makes a new one through createKey, which
 * uses the dashed generateStartupKey format. redeemKey consumes a key first and only then reads it
 * back to apply its effect, which is a server group assignment for the user. printKeyBox draws a
 * key in a box on standard output, and most events go both to the terminal and to the log.
 */
#include "access/PrivilegeKeyManager.h"

#include <ctime>
#include <iostream>

#include "access/Tokens.h"
#include "base/Logger.h"
#include "base/Text.h"

namespace Brimwell {

// A non-empty result of the query with true is treated as an unused key, and its first entry is
// reprinted. Otherwise a second query with false tells a first start (no serveradmin key at all)
// from a start where every key was redeemed. Both paths end by generating exactly one new key.
void PrivilegeKeyManager::ensureServerAdminKey() {
    std::cout << "[AUTH] Checking database for existing ServerAdmin privilege key\xE2\x80\xA6\n" << std::flush;
    const auto unused = database_->GetPrivilegeKeysByType("serveradmin", true);
    if (!unused.empty()) {
        std::cout << "[AUTH] Unused ServerAdmin key already exists in database \xE2\x80\x93 skipping generation.\n";
        log(LogLevel::INFO, "[AUTH] ServerAdmin privilege key exists in DB (id={}), not generating a new one.",
            unused.front().id);
        printKeyBox(unused.front().token, true);
        return;
    }
    if (database_->GetPrivilegeKeysByType("serveradmin", false).empty()) {
        std::cout << "[AUTH] No ServerAdmin privilege key found in database. Generating first key.\n" << std::flush;
        log(LogLevel::INFO, "[AUTH] First server start \xE2\x80\x93 generating initial ServerAdmin privilege key.");
    } else {
        std::cout << "[AUTH] All previous ServerAdmin keys have been redeemed. Generating a new one.\n" << std::flush;
        log(LogLevel::INFO, "[AUTH] Previous ServerAdmin key(s) were used. Generating replacement.");
    }
    const std::string token = createKey("serveradmin", "Auto-generated ServerAdmin key");
    log(LogLevel::INFO, "[AUTH] ServerAdmin privilege key generated and stored in database.");
    printKeyBox(token, false);
}

// The id returned by CreatePrivilegeKey is discarded and target_id keeps its default. Only the
// token string goes back to the caller.
std::string PrivilegeKeyManager::createKey(const std::string& type, const std::string& description) {
    DB::PrivilegeKey key;
    key.token = generateStartupKey();
    key.type = type;
    key.created_at = static_cast<int64_t>(::time(nullptr));
    key.description = description;
    database_->CreatePrivilegeKey(key);
    return key.token;
}

// The nickname reaches the terminal escaped but reaches the log as given.
bool PrivilegeKeyManager::redeemKey(const std::string& token, int64_t userId, const std::string& nickname) {
    // Standard output is the operator's terminal: the client's name reaches it escaped.
    const std::string shown = escapeControlBytes(nickname);
    std::cout << "[AUTH] Token redemption attempt by: " << shown << '\n' << std::flush;
    // Consumption comes first, so an unknown or used token is rejected before anything is read.
    // The record is fetched afterwards only to learn its type and target, and if that fetch fails
    // the key stays consumed.
    if (!database_->ConsumePrivilegeKey(token)) {
        std::cout << "[AUTH] REJECTED \xE2\x80\x93 invalid or already-used token.\n" << std::flush;
        log(LogLevel::WARN, "[AUTH] Invalid or already-used privilege key attempted by: {}", nickname);
        return false;
    }
    const auto key = database_->GetPrivilegeKey(token);
    if (!key) {
        std::cout << "[AUTH] REJECTED \xE2\x80\x93 token not found after validation (DB inconsistency).\n"
                  << std::flush;
        return false;
    }
    // A serveradmin key picks the group with the highest non-negative priority. On a tie the first
    // one listed wins, and negative priorities are never chosen. Example: priorities 10, 90, 90
    // and -1 pick the first group with 90. With no such group, or with userId 0, nothing is
    // assigned, yet the redemption still returns true.
    if (key->type == "serveradmin") {
        const DB::ServerGroup* best = nullptr;
        const auto groups = database_->GetServerGroups();
        for (const auto& group : groups) {
            if (group.priority >= 0 && (best == nullptr || group.priority > best->priority)) best = &group;
        }
        if (best == nullptr) {
            std::cerr << "[AUTH] WARNING: Could not find Server Admin group in database!\n" << std::flush;
        } else if (userId > 0) {
            database_->AssignUserToServerGroup(userId, best->id);
            std::cout << "[AUTH] Assigned '" << shown << "' (id=" << userId
                      << ") to Server Admin group (id=" << best->id << ").\n"
                      << std::flush;
            log(LogLevel::INFO, "[AUTH] User '{}' (id={}) assigned to Server Admin group (id={}) via privilege key.",
                nickname, userId, best->id);
        }
    } else if (key->type == "servergroup" && userId > 0 && key->target_id > 0) {
        // A servergroup key assigns its target only when both ids are positive. A key of any other
        // type is consumed without a group change and still counts as redeemed.
        database_->AssignUserToServerGroup(userId, key->target_id);
        log(LogLevel::INFO, "[AUTH] User '{}' assigned to group id={} via privilege key.", nickname, key->target_id);
    }
    std::cout << "[AUTH] Token redeemed successfully by: " << shown << '\n' << std::flush;
    log(LogLevel::INFO, "[AUTH] Privilege key redeemed by: {}", nickname);
    return true;
}

// Each ═ is three UTF-8 bytes but one column, so the rule spans 50 columns. The token is padded
// with spaces to 48 so that, after its two leading spaces, it fills those 50 columns. Example: a
// 29-character start-up key gets 19 spaces.
void PrivilegeKeyManager::printKeyBox(const std::string& token, bool reprint) {
    std::string rule;
    for (int i = 0; i < 50; ++i) rule += "\xE2\x95\x90";  // ═
    std::string padded = token;
    if (padded.size() < 48) padded.append(48 - padded.size(), ' ');
    const char* title = reprint ? "  SERVER ADMIN KEY (already in database, reprint)  "
                                : "           SERVER ADMIN PRIVILEGE KEY              ";
    std::cout << "\n"
              << "  \xE2\x95\x94" << rule << "\xE2\x95\x97\n"   // ╔ ╗
              << "  \xE2\x95\x91" << title << "\xE2\x95\x91\n"  // ║ ║
              << "  \xE2\x95\xA0" << rule << "\xE2\x95\xA3\n"   // ╠ ╣
              << "  \xE2\x95\x91  " << padded << "\xE2\x95\x91\n"
              << "  \xE2\x95\xA0" << rule << "\xE2\x95\xA3\n"
              << "  \xE2\x95\x91  Use in the client:                              \xE2\x95\x91\n"
              << "  \xE2\x95\x91  Permissions  \xE2\x86\x92  Use Privilege Key               \xE2\x95\x91\n"
              << "  \xE2\x95\x91  This key can only be used ONCE.                 \xE2\x95\x91\n"
              << "  \xE2\x95\x9A" << rule << "\xE2\x95\x9D\n"  // ╚ ╝
              << "\n"
              << std::flush;
}

}  // namespace Brimwell
