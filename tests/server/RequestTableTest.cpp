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

// Each kind of rule as a client meets it: the gate, a role or permission refused in silence or
// with its text, a check left to the operation, and a rule applied after the fields are read.
TEST_F(RequestAccess, EachRuleAnswersInItsOwnForm) {
    TestClient& admin = client("admin", "key");
    TestClient& member = client("member");
    TestClient& mod = client("mod");
    admin.send(PacketWriter(kSetRole).writeU32(ids["mod"]).writeU8(ROLE_MODERATOR));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["mod"])->info().role == ROLE_MODERATOR; }));

    struct Case {
        const char* name;
        TestClient& sender;
        std::vector<uint8_t> request;
        TestClient& observer;  // where the request shows when it passes
        uint16_t shows;
        bool passes;
        const char* error;  // what the sender is told, if anything
    };
    const Case cases[] = {
        {"Auth is for logging in only", member, PacketWriter(kAuth).writeString("again").writeString("").build(),
         member, kAuthResult, false, nullptr},
        {"a logged-in client's presence byte", member, PacketWriter(kVoiceFlags).writeU8(1).build(), admin, kVoiceFlags,
         true, nullptr},
        {"a role change is left to the operation", member,
         PacketWriter(kSetRole).writeU32(ids["admin"]).writeU8(ROLE_GUEST).build(), admin, kClientUpdated, false,
         nullptr},
        {"chat needs a permission every role has", member, PacketWriter(kChatSend).writeString("hi").build(), admin,
         kChatMessage, true, nullptr},
        {"a member's withdrawal is dropped", member, PacketWriter(kChatDelete).writeU64(1).build(), admin, kChatDeleted,
         false, nullptr},
        {"a moderator's is announced", mod, PacketWriter(kChatDelete).writeU64(1).build(), admin, kChatDeleted, true,
         nullptr},
        {"a move is refused with its text once read", member,
         PacketWriter(kMoveClient).writeU32(ids["admin"]).writeU16(1).build(), admin, kClientEnteredChannel, false,
         "No permission to move users"},
        {"settings are refused with their text", member, PacketWriter(kServerSettingsUpdate).build(), admin,
         kServerSettings, false, "Server settings require Admin role"},
        {"the plug-in list is refused in silence", member, PacketWriter(kPluginListRequest).build(), member,
         kPluginList, false, nullptr},
        {"and given to an admin", admin, PacketWriter(kPluginListRequest).build(), admin, kPluginList, true, nullptr},
        {"hosting requests are refused with their text", member, PacketWriter(kVirtualServerListRequest).build(),
         member, kVirtualServerList, false, "Admin role required"},
        {"and answered for an admin", admin, PacketWriter(kVirtualServerListRequest).build(), admin, kVirtualServerList,
         true, nullptr},
        {"a host request without a rule", member, PacketWriter(kFileUpload).writeString("png").writeU32(0).build(),
         member, kFileUploadResult, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& other : clients) other->framesBeforeSync();
        ASSERT_TRUE(c.sender.sendRaw(c.request));
        const std::vector<Frame> told = c.sender.framesBeforeSync();
        const std::vector<Frame> seen = &c.observer == &c.sender ? told : c.observer.framesBeforeSync();
        EXPECT_EQ(countOf(seen, c.shows), c.passes ? 1u : 0u);
        EXPECT_EQ(errorTextsOf(told), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
    EXPECT_EQ(vs->findClient(ids["admin"])->info().role, ROLE_ADMIN);
}
