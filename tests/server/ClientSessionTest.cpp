// Sessions over a transport of the test's own: no socket and no network core, the real
// request table and a real virtual server on an in-memory database.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/PrivilegeKeyManager.h"
#include "base/Logger.h"
#include "base/Metrics.h"
#include "db/SqliteDatabase.h"
#include "protocol/Frame.h"
#include "server/ClientSession.h"
#include "server/ClientTransport.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Keeps every frame written, in order; `full` answers writes as a queue past its cap would.
class RecordingTransport final : public ClientTransport {
public:
    // Each write is split into frames: the header is decoded and header plus declared length is
    // taken, so one write carrying several frames records each one separately. A full transport
    // refuses every write, and after any close, writes report success but record nothing.
    bool write(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        if (full) return false;
        // This check comes after `full`, so a transport that is closed and also marked full still
        // returns false.
        if (closes_ > 0) return true;  // dropped, as on a closed connection
        while (!bytes.empty()) {
            // Writes must carry whole frames; these checks fail the test when a header or a
            // payload is cut short.
            EXPECT_GE(bytes.size(), kHeaderSize);
            const FrameHeader h = decodeHeader(bytes.data());
            EXPECT_LE(kHeaderSize + h.length, bytes.size());
            frames_.push_back({h.type, h.flags, {bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + h.length}});
            // The span moves past header plus payload. For example, one write holding two Hello
            // frames with empty payloads records two entries and ends with an empty span.
            bytes = bytes.subspan(kHeaderSize + h.length);
        }
        return true;
    }
    // Close only counts and keeps the latest reason; frames already recorded stay available to
    // take(). The count lets tests prove a session closes exactly once.
    void close(std::string_view reason) override {
        std::lock_guard lock(mutex_);
        ++closes_;
        lastReason_ = reason;
    }
    const std::string& peerAddress() const override { return address_; }

    // The frames written since the last call.
    std::vector<Frame> take() {
        // Exchange hands over the recorded frames and leaves an empty list while the lock is held,
        // so no frame is returned twice.
        std::lock_guard lock(mutex_);
        return std::exchange(frames_, {});
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    std::string lastReason() const {
        std::lock_guard lock(mutex_);
        return lastReason_;
    }

    // Tests set this flag directly, before the sends it should affect; it is not guarded by the
    // mutex.
    bool full = false;

private:
    // The mutex is mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    const std::string address_ = "127.0.0.1";
    std::vector<Frame> frames_;
    int closes_ = 0;
    std::string lastReason_;
};

struct Client {
    // The transport exists before the session, so connect can hand it over when it builds the
    // session.
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<ClientSession> session;

    // Bytes go through onReceive as stream input, so a frame cut across calls is completed by
    // later ones.
    void receive(const std::vector<uint8_t>& bytes) { session->onReceive(bytes.data(), bytes.size()); }
    void receive(const PacketWriter& w) { receive(w.build()); }
    std::vector<Frame> take() { return transport->take(); }
    // Hello answered now proves the session still reads and serves.
    bool answersHello() {
        receive(PacketWriter(kHello));
        const auto frames = take();
        // Exactly one frame is expected, so frames left from earlier steps must be taken before
        // this is called.
        return frames.size() == 1 && frames[0].type == kHelloReply;
    }
};

std::vector<uint8_t> frameOf(uint16_t type, std::vector<uint8_t> payload = {}) {
    // Only type and payload vary; magic and version are always the valid ones.
    return rawFrame(type, payload, kFrameMagic, kProtocolVersion);
}

class SessionWithoutSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // The database is opened before the virtual server is built on it, and keys and channels
        // are set up before start.
        database->Open();
        VirtualServerConfig config;
        config.name = "VS";
        config.serverKey = "key";
        vs = std::make_shared<VirtualServer>(config, database);
        vs->setPrivilegeKeys(std::make_shared<PrivilegeKeyManager>(database));
        vs->loadChannels();
        vs->start();
    }
    void TearDown() override { vs->stop(); }

    Client& connect(uint32_t id) {
        Client& c = clients.emplace_back();
        // The id given here is the one that later appears in log lines such as "Client 7: ...".
        c.session = std::make_shared<ClientSession>(c.transport, id);
        EXPECT_TRUE(vs->addClient(c.session));
        return c;
    }

    Client& login(uint32_t id, const std::string& nickname, const std::string& password = "") {
        Client& c = connect(id);
        c.receive(PacketWriter(kHello));
        // Hello comes first, as a login needs. Auth sends nickname, password and an empty third
        // string, and the replies stay in the transport for the caller to take.
        c.receive(PacketWriter(kAuth).writeString(nickname).writeString(password).writeString(""));
        return c;
    }

    LogCapture logs;
    // Every fixture instance gets its own in-memory database, so tests share no stored state.
    std::shared_ptr<DB::SqliteDatabase> database = std::make_shared<DB::SqliteDatabase>(":memory:");
    std::shared_ptr<VirtualServer> vs;
    // A deque keeps the references returned by connect and login valid as more clients are added.
    std::deque<Client> clients;
};

}  // namespace

TEST_F(SessionWithoutSocket, LogsInChatsAndIsRefused) {
    Client& alice = login(1, "alice", "key");  // the server key makes her admin
    const auto burst = alice.take();
    ASSERT_GE(burst.size(), 2u);
    EXPECT_EQ(burst[0].type, kHelloReply);
    ASSERT_EQ(burst[1].type, kAuthResult);
    PacketReader result = burst[1].reader();
    // The auth result reads as a 16-bit zero, then the id passed to login (1), then the role.
    EXPECT_EQ(result.readU16(), 0u);
    EXPECT_EQ(result.readU32(), 1u);
    EXPECT_EQ(result.readU8(), ROLE_ADMIN);
    EXPECT_EQ(alice.session->state(), SessionState::Authenticated);
    EXPECT_EQ(countOf(burst, kChannelJoinResult), 1u);

    Client& bob = login(2, "bob");
    // Drains the login traffic, including whatever bob's arrival sent to alice, so the next take
    // holds only what the chat produced.
    bob.take();
    alice.take();
    alice.receive(PacketWriter(kChatSend).writeString("hello bob"));
    const auto got = bob.take();
    ASSERT_EQ(countOf(got, kChatMessage), 1u);
    PacketReader chat = got[0].reader();
    // The chat frame carries the sender's id, a 16-bit field, the sender's nickname and the text.
    EXPECT_EQ(chat.readU32(), 1u);
    EXPECT_EQ(chat.readU16(), 1u);
    EXPECT_EQ(chat.readString(), "alice");
    EXPECT_EQ(chat.readString(), "hello bob");

    // A member may not create privilege keys: the table's refusal, and nothing else.
    bob.receive(PacketWriter(kPrivilegeKeyCreate).writeU8(ROLE_ADMIN));
    const auto refused = bob.take();
    EXPECT_EQ(errorTextsOf(refused), std::vector<std::string>{"Admin role required to create privilege keys"});
    // A single frame shows the refusal sent no other traffic, and the session stays logged in and
    // open.
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ(bob.session->state(), SessionState::Authenticated);
    EXPECT_EQ(bob.transport->closes(), 0);
}

TEST_F(SessionWithoutSocket, FramingFaultsDisconnectWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool asMessage;
        std::string warn;
        std::string reason;
    };
    // A Hello with a three-byte payload; dropping its last byte below leaves a message that ends
    // inside the frame.
    const auto unfinished = frameOf(kHello, {1, 2, 3});
    const std::vector<Case> cases = {
        {"bad magic and bad version", rawFrame(1, {}, 0x11223344, 9), false,
         "bad magic 11223344 \xE2\x80\x93 disconnecting", "Protocol error"},
        {"bad version", rawFrame(1, {}, kFrameMagic, 2), false, "version mismatch 2", "Version mismatch"},
        {"oversized", rawFrame(1, {}, kFrameMagic, 1, 0, kMaxPayload + 1), false, "oversized packet 4194305 bytes",
         "Oversized packet"},
        {"over the limit before login", rawFrame(1, {}, kFrameMagic, 1, 0, ClientSession::kMaxPayloadBeforeLogin + 1),
         false, "oversized packet 524289 bytes", "Oversized packet"},
        {"a message ending inside a frame",
         {unfinished.begin(), unfinished.end() - 1},
         true,
         "message ends inside a frame \xE2\x80\x93 disconnecting",
         "Protocol error"},
    };
    // Ids start at 11 because of the pre-increment. Each case gets a fresh client, so one closed
    // session cannot affect the next case.
    uint32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client& client = connect(++id);
        // A good frame behind the bad bytes, and one after them, are never served.
        auto bytes = c.bytes;
        const auto hello = frameOf(kHello);
        // Message cases take their bytes alone, since the cut frame is the last thing in the
        // message.
        if (!c.asMessage) bytes.insert(bytes.end(), hello.begin(), hello.end());
        const auto receive = [&](const std::vector<uint8_t>& b) {
            // Message cases go through onMessage, where each call is one whole message; the others
            // go through the byte stream.
            c.asMessage ? client.session->onMessage(b.data(), b.size()) : client.receive(b);
        };
        receive(bytes);
        receive(hello);
        EXPECT_TRUE(client.take().empty());
        EXPECT_EQ(client.session->state(), SessionState::Closed);
        EXPECT_EQ(client.transport->closes(), 1);
        // Each fault must log its own warning and its disconnect reason exactly once for that
        // client's id.
        EXPECT_EQ(logs.count(fmt::format("[WARN ] Client {}: {}", id, c.warn)), 1u);
        EXPECT_EQ(logs.count(fmt::format("Disconnecting client {}: {}", id, c.reason)), 1u);
    }
}

TEST_F(SessionWithoutSocket, FramesArriveInAnyCutAndMessagesCarrySeveral) {
    Client& c = connect(1);
    const auto hello = frameOf(kHello);
    // Bytes arrive one at a time; after the third, for example, three unfinished bytes are held.
    // The loop stops one byte short of a whole frame.
    for (size_t i = 0; i + 1 < hello.size(); ++i) {
        c.receive(std::vector<uint8_t>{hello[i]});
        EXPECT_EQ(c.session->unfinishedFrameBytes(), i + 1);
    }
    EXPECT_TRUE(c.take().empty());
    // The final byte completes the frame, which is served at once and clears the buffer.
    c.receive(std::vector<uint8_t>{hello.back()});
    EXPECT_EQ(countOf(c.take(), kHelloReply), 1u);
    EXPECT_EQ(c.session->unfinishedFrameBytes(), 0u);

    Client& m = connect(2);
    std::vector<uint8_t> message = hello;
    message.insert(message.end(), hello.begin(), hello.end());
    // One message with two frames produces two replies and leaves the session open.
    m.session->onMessage(message.data(), message.size());
    EXPECT_EQ(countOf(m.take(), kHelloReply), 2u);
    EXPECT_NE(m.session->state(), SessionState::Closed);
}

TEST_F(SessionWithoutSocket, LargestPayloadsAreAcceptedBeforeAndAfterLogin) {
    Client& c = connect(1);
    // A payload exactly at the pre-login limit must not close the session.
    c.receive(frameOf(0x7002, std::vector<uint8_t>(ClientSession::kMaxPayloadBeforeLogin, 0x5A)));
    EXPECT_TRUE(c.answersHello());
    c.receive(PacketWriter(kAuth).writeString("carol").writeString("").writeString(""));
    ASSERT_EQ(c.session->state(), SessionState::Authenticated);
    c.take();
    // After login the limit rises to kMaxPayload, and a payload of exactly that size is accepted
    // too.
    c.receive(frameOf(0x7002, std::vector<uint8_t>(kMaxPayload, 0x5A)));
    EXPECT_TRUE(c.answersHello());
    EXPECT_EQ(c.transport->closes(), 0);
}

TEST_F(SessionWithoutSocket, HandlerErrorIsLoggedAndTheConnectionKept) {
    Client& c = connect(7);
    c.receive(PacketWriter(kHello));
    c.take();
    // An empty Auth payload makes the handler's first read fail; the error is only logged.
    c.receive(frameOf(kAuth));  // empty: the handler's first read fails
    EXPECT_EQ(logs.count("Client 7: packet processing error: PacketReader: buffer underflow"), 1u);
    EXPECT_TRUE(c.answersHello());
    EXPECT_EQ(c.transport->closes(), 0);
}

TEST_F(SessionWithoutSocket, UnknownCodesAreTracedAndIgnored) {
    Client& c = connect(7);
    // The unhandled-type lines are counted while the threshold is TRACE, and INFO is restored
    // before any later logging.
    Logger::instance().setThresholdForTest(LogLevel::TRACE);
    for (uint16_t type : {0x0000, 0x0002, 0x00F2, 0xFFFF}) c.receive(frameOf(type));
    Logger::instance().setThresholdForTest(LogLevel::INFO);
    // The type appears as four uppercase hex digits.
    EXPECT_EQ(logs.count("Client 7: unhandled message type 0000"), 1u);
    EXPECT_EQ(logs.count("Client 7: unhandled message type 00F2"), 1u);
    EXPECT_EQ(logs.count("Client 7: unhandled message type FFFF"), 1u);
    EXPECT_TRUE(c.answersHello());
}

TEST_F(SessionWithoutSocket, AFullTransportClosesTheSessionOnce) {
    Client& c = connect(7);
    // The metric is shared by the whole process, so the test checks the difference rather than the
    // value.
    const uint64_t overflowsBefore = metrics().sendQueueOverflows.load();
    c.transport->full = true;
    // The refused write closes the session straight away with the overflow reason.
    c.session->send(frameOf(0x50, {1}));
    EXPECT_EQ(c.session->state(), SessionState::Closed);
    EXPECT_GE(c.transport->closes(), 1);
    // A send and a disconnect after the close must neither log again nor count a second overflow.
    c.session->send(frameOf(0x50, {2}));
    c.session->disconnect("Later");
    EXPECT_EQ(logs.count("Disconnecting client 7: Send queue overflow"), 1u);
    EXPECT_EQ(logs.count("Later"), 0u);
    EXPECT_EQ(metrics().sendQueueOverflows.load() - overflowsBefore, 1u);
}

TEST_F(SessionWithoutSocket, DisconnectClosesOnceAndLaterFramesAreDropped) {
    Client& c = connect(7);
    c.session->disconnect("Bye");
    // A second disconnect is ignored: it causes no close, no log line and no change of reason.
    c.session->disconnect("Again");
    c.session->send(frameOf(0x50, {1}));
    EXPECT_EQ(c.transport->closes(), 1);
    EXPECT_EQ(c.transport->lastReason(), "Bye");  // a transport that can tell the client does
    // The send after the close records nothing, because the transport drops writes once it is
    // closed.
    EXPECT_TRUE(c.take().empty());
    EXPECT_EQ(logs.count("Disconnecting client 7: Bye"), 1u);
    EXPECT_EQ(logs.count("Again"), 0u);
}
