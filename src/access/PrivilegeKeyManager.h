// PrivilegeKeyManager: the single-use keys of one database: the start-up ServerAdmin key
// bootstrap, key creation and redemption. Any thread (the database serialises its calls).
// Shared by the Server and the virtual servers that use its database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/IDatabase.h"

namespace Brimwell {

class PrivilegeKeyManager {
public:
    explicit PrivilegeKeyManager(std::shared_ptr<DB::IDatabase> database) : database_(std::move(database)) {}

    void ensureServerAdminKey();
    std::string createKey(const std::string& type, const std::string& description);
    // Consumes the key in one conditional update: of racing redemptions exactly one wins.
    bool redeemKey(const std::string& token, int64_t userId, const std::string& nickname);
    static void printKeyBox(const std::string& token, bool reprint);

    const std::shared_ptr<DB::IDatabase>& database() const { return database_; }

private:
    std::shared_ptr<DB::IDatabase> database_;
};

}  // namespace Brimwell
