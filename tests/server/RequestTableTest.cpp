// The request table: one sorted entry per client request, each with a consistent gate, rule
// and handler; and the access order a client can observe.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "protocol/MessageType.h"
#include "server/RequestTable.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"
#include "support/WireCodes.h"
#include "vserver/Permissions.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Every code a client may send; the rest are server messages or unknown.
const std::vector<uint16_t> kClientRequests = {
    kHello,
    kAuth,
    kChannelCreate,
    kChannelDelete,
    kChannelUpdate,
    kChannelJoin,
    kChannelLeave,
    kChannelReorder,
    kVoiceFlags,
    kClientStatus,
    kClientProfileText,
    kChatSend,
    kChatDelete,
    kKick,
    kBan,
    kMoveClient,
    kSetRole,
    kServerMute,
    kPrivilegeKeyRedeem,
    kPrivilegeKeyCreate,
    kPrivilegeKeyRevoke,
    kPrivilegeKeyListRequest,
    kFileUpload,
    kFileDownload,
    kServerSettingsUpdate,
    kBotTokenListRequest,
    kBotTokenCreate,
    kBotTokenRevoke,
    kPluginListRequest,
    kVirtualServerListRequest,
    kVirtualServerStop,
    kVirtualServerStart,
    kDirectMessageSend,
    kChannelContentRequest,
    kChannelContentUpdate,
    kChannelReaction,
    kAccountRegister,
    kAccountLogin,
    kPong,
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
        if (r.rule.need == Need::Permission || r.rule.afterParse) {
            EXPECT_EQ(r.gate, Gate::InServer);
        }
        if (r.gate == Gate::Any) {
            EXPECT_EQ(r.rule.need, Need::Nothing);
        }
    }
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end(), std::less_equal<>()) &&
                std::adjacent_find(codes.begin(), codes.end()) == codes.end());
    EXPECT_EQ(codes, kClientRequests);
    for (const uint16_t other : {0x0000, +kHelloReply, +kChannelList, +kBotAuth, 0x00F2, +kError, 0x0101, 0xFFFF}) {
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
        {MessageType::VoiceFlags, Gate::LoggedIn, Need::Nothing, 0, nullptr, false, true},
        {MessageType::SetRole, Gate::InServer, Need::ByOperation, MANAGE_USERS, nullptr, false, true},
        {MessageType::ChatSend, Gate::InServer, Need::Permission, SEND_MESSAGES, nullptr, false, true},
        {MessageType::ChatDelete, Gate::InServer, Need::Role, ROLE_MODERATOR, nullptr, false, true},
        {MessageType::MoveClient, Gate::InServer, Need::Permission, MOVE_USERS, "No permission to move users", true,
         true},
        {MessageType::ServerSettingsUpdate, Gate::InServer, Need::Role, ROLE_ADMIN,
         "Server settings require Admin role", false, true},
        {MessageType::PluginListRequest, Gate::InServer, Need::Role, ROLE_ADMIN, nullptr, false, false},
        {MessageType::VirtualServerStop, Gate::Host, Need::Role, ROLE_ADMIN, "Admin role required", false, true},
        {MessageType::FileUpload, Gate::Host, Need::Nothing, 0, nullptr, false, true},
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

// Only requests answered to their sender alone stay outside the flood budget; anything that
// can make the server send to others (or store what fills the disk) is counted.
TEST(RequestTable, OnlyAnswerOnlyRequestsEscapeTheFloodBudget) {
    const std::set<MessageType> answerOnly = {
        MessageType::Auth,  // counted by the Hello that must come before a second one
        MessageType::PrivilegeKeyCreate,
        MessageType::PrivilegeKeyRevoke,
        MessageType::PrivilegeKeyListRequest,
        MessageType::FileDownload,
        MessageType::BotTokenListRequest,
        MessageType::BotTokenCreate,
        MessageType::BotTokenRevoke,
        MessageType::PluginListRequest,
        MessageType::VirtualServerListRequest,
        MessageType::ChannelContentRequest,
        MessageType::Pong,
    };
    for (const Request& r : requestTable()) {
        SCOPED_TRACE(code(r.type));
        EXPECT_EQ(r.flood, !answerOnly.contains(r.type));
    }
}

using RequestAccess = LoggedInServer;

TEST_F(RequestAccess, RefusalsKeepTheirOrderAndForm) {
    client("admin", "key");
    TestClient& member = client("member");
    // A malformed move fails on its payload before the permission is looked at: no Error.
    member.send(PacketWriter(kMoveClient).writeU32(ids["admin"]));
    // A member's role change is dropped silently by the operation.
    member.send(PacketWriter(kSetRole).writeU32(ids["admin"]).writeU8(0));
    member.send(PacketWriter(kServerSettingsUpdate));
    auto refused = member.readFrame();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->type, kError);
    PacketReader e = refused->reader();
    EXPECT_EQ(e.readU16(), 4);
    EXPECT_EQ(e.readString(), "Server settings require Admin role");
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {}: packet processing error", ids["member"])));
    EXPECT_EQ(vs->findClient(ids["admin"])->info().role, ROLE_ADMIN);

    // Before login every request but Hello, Auth and Pong is dropped without a word.
    TestClient early;
    ASSERT_TRUE(early.connect(ts->port()));
    early.send(PacketWriter(kChatSend).writeString("hi"));
    early.send(PacketWriter(kVirtualServerListRequest));
    early.send(PacketWriter(kPrivilegeKeyRedeem).writeString("token"));
    early.send(PacketWriter(kPong));
    early.send(PacketWriter(kHello));
    auto first = early.readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, kHelloReply);
}
