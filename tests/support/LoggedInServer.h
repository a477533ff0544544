// LoggedInServer: a gtest fixture running the real server (virtual server 1, "VS", key "key"
// makes a client admin) with helpers to log clients in by nickname.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/PacketReader.h"
#include "server/ClientSession.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Test {

inline std::pair<uint16_t, uint16_t> jr(uint16_t status, uint16_t channel) { return {status, channel}; }

// Redeems `token` as `c`: the answer's success byte and text.
inline std::pair<bool, std::string> redeem(TestClient& c, const std::string& token) {
    c.send(PacketWriter(kPrivilegeKeyRedeem).writeString(token));
    auto f = c.waitFor(kPrivilegeKeyResult);
    if (!f) return {false, "<none>"};
    PacketReader r = f->reader();
    const bool ok = r.readBool();
    return {ok, r.readString()};
}

// A server whose key makes a client admin, and a fresh client for each name.
class LoggedInServer : public ::testing::Test {
protected:
    void SetUp() override {
        config = TestServer::baseConfig(dir);
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverKey", "key"}, {"maxSlots", 64}}};
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
    }

    // A new server process on the same database; every client is gone.
    void restart() {
        clients.clear();
        ids.clear();
        vs.reset();
        ts.reset();
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
    }

    TestClient& client(const std::string& nickname, const std::string& password = "",
                       const std::string& identity = "") {
        clients.push_back(std::make_unique<TestClient>());
        ids[nickname] = clients.back()->login(ts->port(), nickname, password, identity);
        EXPECT_NE(ids[nickname], 0u) << nickname;
        return *clients.back();
    }

    // A channel in the running tree only, neither stored nor announced, as the console makes them.
    uint16_t addChannel(ChannelInfo c) { return vs->addChannelInMemory(std::move(c)).id; }

    // SQL on the server database behind the running server's back, as an operator's shell would.
    void sql(const std::string& statement) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("data/server.db").c_str(), &raw), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
    }

    static std::pair<uint16_t, uint16_t> joinResult(TestClient& c) {
        auto f = c.waitFor(kChannelJoinResult);
        if (!f) return {0xFFFF, 0xFFFF};
        PacketReader r = f->reader();
        const uint16_t status = r.readU16();
        return {status, r.readU16()};
    }

    TempDir dir;
    nlohmann::json config;
    std::unique_ptr<TestServer> ts;
    std::shared_ptr<VirtualServer> vs;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::map<std::string, uint32_t> ids;
};

}  // namespace Brimwell::Test
