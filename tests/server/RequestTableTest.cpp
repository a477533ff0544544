// The request table: one sorted entry per client request, each with a consistent gate, rule
// and handler; and the access order a client can observe.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "protocol/MessageType.h"
#include "server/RequestTable.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"
#include "vserver/Permissions.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Every code a client may send; the rest are server messages or unknown.
const std::vector<uint16_t> kClientRequests = {
    0x01, 0x03, 0x21, 0x22, 0x23, 0x24, 0x26, 0x27, 0x40, 0x44, 0x45, 0x50, 0x51, 0x60, 0x61, 0x63, 0x64, 0x67, 0x70,
    0x72, 0x73, 0x74, 0x80, 0x82, 0xA1, 0xA5, 0xA7, 0xA9, 0xAA, 0xAC, 0xAE, 0xAF, 0xB0, 0xB2, 0xB4, 0xB5, 0xC0, 0xC2, 0xF1,
};

}  // namespace

TEST(RequestTable, HoldsEveryClientRequestOnceSortedWithTheHandlerItsGateCalls) {
    std::vector<uint16_t> codes;
    for (const Request& r : requestTable()) {
        SCOPED_TRACE(code(r.type));
        codes.push_back(code(r.type));
        EXPECT_EQ(findRequest(code(r.type)), &r);
        const bool sessionForm = r.gate == Gate::Any || r.gate == Gate::LoggedIn;
        EXPECT_EQ(r.session != nullptr, sessionForm);
        EXPECT_EQ(r.host != nullptr, r.gate == Gate::Host);
        EXPECT_EQ(r.server != nullptr, r.gate == Gate::InServer);
        // A permission is a virtual server's to grant, and only handlers with one apply rules late.
        if (r.rule.need == Need::Permission || r.rule.afterParse) EXPECT_EQ(r.gate, Gate::InServer);
        if (r.gate == Gate::Any) EXPECT_EQ(r.rule.need, Need::Nothing);
    }
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end(), std::less_equal<>()) &&
                std::adjacent_find(codes.begin(), codes.end()) == codes.end());
    EXPECT_EQ(codes, kClientRequests);
    for (const uint16_t other : {0x0000, 0x0002, 0x0020, 0x00D0, 0x00F2, 0x00FF, 0x0101, 0xFFFF}) {
        EXPECT_EQ(findRequest(other), nullptr) << other;
    }
}

TEST(RequestTable, RepresentativeRules) {
    struct Case {
        MessageType type;
        Gate gate;
        Need need;
        uint32_t value;
        const char* refusal;
        bool afterParse;
        bool flood;
    };
    const Case cases[] = {
        {MessageType::Auth, Gate::Any, Need::Nothing, 0, nullptr, false, false},
        {MessageType::VoiceFlags, Gate::LoggedIn, Need::Nothing, 0, nullptr, false, false},
        {MessageType::SetRole, Gate::InServer, Need::ByOperation, MANAGE_USERS, nullptr, false, false},
        {MessageType::ChatSend, Gate::InServer, Need::Permission, SEND_MESSAGES, nullptr, false, true},
        {MessageType::ChatDelete, Gate::InServer, Need::Role, ROLE_MODERATOR, nullptr, false, false},
        {MessageType::MoveClient, Gate::InServer, Need::Permission, MOVE_USERS, "No permission to move users", true, false},
        {MessageType::ServerSettingsUpdate, Gate::InServer, Need::Role, ROLE_ADMIN, "Server settings require Admin role", false, false},
        {MessageType::PluginListRequest, Gate::InServer, Need::Role, ROLE_ADMIN, nullptr, false, false},
        {MessageType::VirtualServerStop, Gate::Host, Need::Role, ROLE_ADMIN, "Admin role required", false, false},
        {MessageType::FileUpload, Gate::Host, Need::Nothing, 0, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(code(c.type));
        const Request* r = findRequest(code(c.type));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->gate, c.gate);
        EXPECT_EQ(r->rule.need, c.need);
        EXPECT_EQ(r->rule.value, c.value);
        EXPECT_STREQ(r->rule.refusal ? r->rule.refusal : "", c.refusal ? c.refusal : "");
        EXPECT_EQ(r->rule.afterParse, c.afterParse);
        EXPECT_EQ(r->flood, c.flood);
    }
}

using RequestAccess = LoggedInServer;

TEST_F(RequestAccess, RefusalsKeepTheirOrderAndForm) {
    client("admin", "key");
    TestClient& member = client("member");
    // A malformed move fails on its payload before the permission is looked at: no Error.
    member.send(PacketWriter(0x63).writeU32(ids["admin"]));
    // A member's role change is dropped silently by the operation.
    member.send(PacketWriter(0x64).writeU32(ids["admin"]).writeU8(0));
    member.send(PacketWriter(0xA1));
    auto refused = member.readFrame();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->type, 0xFF);
    PacketReader e = refused->reader();
    EXPECT_EQ(e.readU16(), 4);
    EXPECT_EQ(e.readString(), "Server settings require Admin role");
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {}: packet processing error", ids["member"])));
    EXPECT_EQ(vs->findClient(ids["admin"])->info().role, ROLE_ADMIN);

    // Before login every request but Hello, Auth and Pong is dropped without a word.
    TestClient early;
    ASSERT_TRUE(early.connect(ts->port()));
    early.send(PacketWriter(0x50).writeString("hi"));
    early.send(PacketWriter(0xAC));
    early.send(PacketWriter(0x70).writeString("token"));
    early.send(PacketWriter(0xF1));
    early.send(PacketWriter(0x01));
    auto first = early.readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 0x02);
}
