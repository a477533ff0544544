// TestClient: a blocking wire-protocol client on 127.0.0.1 for tests. Builds and parses
// frames, waits for a frame of a type with a deadline and detects the server's close. Over
// TCP as a desktop client, or over the web client's WebSocket as a browser (whole frames per
// message, voice messages kept apart).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "support/WireCodes.h"

namespace Brimwell::Test {

using namespace std::chrono_literals;

struct Frame {
    uint16_t type = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> payload;
    PacketReader reader() const { return PacketReader(payload.data(), payload.size()); }
};

// A raw frame with any header values, for hostile input.
std::vector<uint8_t> rawFrame(uint16_t type, std::span<const uint8_t> payload, uint32_t magic = 0x42575343,
                              uint8_t version = 1, uint8_t flags = 0, std::optional<uint32_t> length = {});

struct AuthReply {
    uint16_t status = 0xFFFF;
    uint32_t clientId = 0;
    uint8_t role = 0;
};

// How many of `frames` are of `type`, and the texts of the Error frames among them.
size_t countOf(const std::vector<Frame>& frames, uint16_t type);
std::vector<std::string> errorTextsOf(const std::vector<Frame>& frames);

class TestClient {
public:
    // Hello and Auth as a real client sends them; extras are sent only when given.
    bool hello();
    std::optional<AuthReply> auth(const std::string& nickname, const std::string& password = "",
                                  const std::string& identity = "", std::vector<std::string> extras = {});
    // connect + hello + auth, then reads the burst up to the entry channel's ChannelJoinResult.
    // Returns the client id (0 on failure); every frame of the burst is kept in `burst`.
    uint32_t login(uint16_t port, const std::string& nickname, const std::string& password = "",
                   const std::string& identity = "");
    std::vector<Frame> burst;

    // `source` picks another loopback address to connect from (e.g. "127.0.0.2").
    bool connect(uint16_t port, const char* source = nullptr);

    // From now on connect() opens the web client's WebSocket at /ws instead (sending `origin`
    // unless empty), and every send is one binary message.
    void useWebSocket(std::string origin = "") {
        webSocket_ = true;
        origin_ = std::move(origin);
    }
    // The HTTP status of the last upgrade (101 when the WebSocket opened).
    int upgradeStatus() const { return upgradeStatus_; }
    // Bytes on the connection exactly as given (over WebSocket: a hand-made frame).
    bool sendBytes(std::span<const uint8_t> bytes);
    // WebSocket only: one message (binary unless `opcode` says otherwise).
    bool sendMessage(std::span<const uint8_t> message, uint8_t opcode = 0x2);
    // The next voice message the server sent, or nullopt at the deadline.
    std::optional<std::vector<uint8_t>> readVoice(std::chrono::milliseconds timeout = 5s);
    // The server's Close frame, once one came: its code (0 before) and reason.
    uint16_t closeCode() const { return closeCode_; }
    const std::string& closeReason() const { return closeReason_; }
    // Pongs the server sent for our pings, payloads in order.
    const std::vector<std::string>& pongs() const { return pongs_; }
    void close() { socket_.close(); }
    int fd() const { return socket_.fd(); }

    // Frames as the transport carries them: on TCP as given, over WebSocket as one message.
    bool sendRaw(std::span<const uint8_t> bytes);
    bool send(const PacketWriter& writer) { return sendRaw(writer.build()); }

    // The next frame, or nullopt at the deadline or when the connection ended.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 5s);
    // Skips frames of other types until one of `type` arrives.
    std::optional<Frame> waitFor(uint16_t type, std::chrono::milliseconds timeout = 5s);
    // True once the server has closed the connection (frames still in flight are discarded).
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    // The sync round trip: sends a request whose answer must be the next frame (a download of
    // a name no file can have: answered to logged-in clients only, outside the flood budget)
    // and returns every frame that came before that answer. A missing answer fails the test.
    std::vector<Frame> framesBeforeSync();
    // Its two halves, for readers that look at each frame as it comes.
    bool sendSync();
    static bool isSyncAnswer(const Frame& frame);
    // The same before login: Hello, whose reply must come next.
    std::vector<Frame> framesBeforeHelloReply();

private:
    std::vector<Frame> framesBefore(const PacketWriter& request, bool (*isAnswer)(const Frame&));
    // Reads more bytes into the buffer; false at the deadline or at the end of the stream.
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool upgrade(uint16_t port);
    // Takes the whole server frames out of wsBuffer_; false when there were none.
    bool takeWebSocketFrames();

    Socket socket_;
    std::vector<uint8_t> buffer_;
    bool ended_ = false;

    bool webSocket_ = false;
    std::string origin_;
    int upgradeStatus_ = 0;
    std::vector<uint8_t> wsBuffer_;  // bytes of server frames not yet whole
    std::vector<uint8_t> wsMessage_;  // fragments of a message not yet whole
    std::vector<std::vector<uint8_t>> voice_;
    uint16_t closeCode_ = 0;
    std::string closeReason_;
    std::vector<std::string> pongs_;
};

}  // namespace Brimwell::Test
