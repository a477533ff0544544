/*
 * Drives the server's framed protocol over a blocking loopback TCP socket, either raw or carried
 * inside WebSocket messages. connect opens the socket and upgrades it in WebSocket mode. fill
 * moves received bytes into buffer_, or into wsBuffer_, where takeWebSocketFrames sorts whole
 * messages into protocol bytes, voice messages, pongs and close details. readFrame cuts frames
 * from buffer_, and waitFor, login and framesBefore build on it.
 */
#include "support/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "protocol/Frame.h"
#include "support/WebSocketFrames.h"

namespace Brimwell::Test {

// Builds a little-endian header: four magic bytes, version, two type bytes, four length bytes and
// flags, then the payload. Type 0x0102 becomes 0x02, 0x01. Passing length declares a size
// different from the payload actually appended.
std::vector<uint8_t> rawFrame(uint16_t type, std::span<const uint8_t> payload, uint32_t magic, uint8_t version,
                              uint8_t flags, std::optional<uint32_t> length) {
    const uint32_t len = length.value_or(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> out = {static_cast<uint8_t>(magic),
                                static_cast<uint8_t>(magic >> 8),
                                static_cast<uint8_t>(magic >> 16),
                                static_cast<uint8_t>(magic >> 24),
                                version,
                                static_cast<uint8_t>(type),
                                static_cast<uint8_t>(type >> 8),
                                static_cast<uint8_t>(len),
                                static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(len >> 16),
                                static_cast<uint8_t>(len >> 24),
                                flags};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A non-null source binds that local address before connecting, so the server sees that peer
// address. buffer_ and ended_ are reset so a reconnect starts clean. TCP_NODELAY sends small
// frames at once.
bool TestClient::connect(uint16_t port, const char* source) {
    socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) return false;
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return false;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const int one = 1;
    ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buffer_.clear();
    ended_ = false;
    return !webSocket_ || upgrade(port);
}

// Clears all WebSocket state left from an earlier connection before sending a fixed-key upgrade
// request. The Origin header is added only when origin_ is set.
bool TestClient::upgrade(uint16_t port) {
    wsBuffer_.clear();
    wsMessage_.clear();
    voice_.clear();
    closeCode_ = 0;
    closeReason_.clear();
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin_.empty()) request += "Origin: " + origin_ + "\r\n";
    request += "\r\n";
    if (!sendBytes({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) return false;
    // The answer's head; whatever follows it is the first WebSocket bytes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{socket_.fd(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The 5-second deadline covers the whole head, so each poll waits only for the time that
        // is left.
        if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
    }
    // atoi stops at the space after the code, so "HTTP/1.1 101 Switching Protocols" gives 101. A
    // head that does not start this way gives 0.
    upgradeStatus_ = head.starts_with("HTTP/1.1 ") ? std::atoi(head.c_str() + 9) : 0;
    const size_t end = head.find("\r\n\r\n");
    if (upgradeStatus_ != 101 || end == std::string::npos) return false;
    // Bytes after the head are frames the server has already sent, so they are parsed now rather
    // than lost.
    wsBuffer_.assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
    takeWebSocketFrames();
    return true;
}

// Repeats partial sends until every byte is out, and retries on EINTR. Any other failure or zero
// returns false.
bool TestClient::sendBytes(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::sendMessage(std::span<const uint8_t> message, uint8_t opcode) {
    return sendBytes(
        clientFrame(opcode, std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
}

// The low seven bits of the second byte give the payload length. 126 means a 2-byte big-endian
// length follows and 127 means an 8-byte one. Bytes 0x7E, 0x01, 0x00 give length 256 and a 4-byte
// header. An incomplete frame stays buffered. Returns true if any frame, including a control
// frame, was consumed.
bool TestClient::takeWebSocketFrames() {
    bool took = false;
    while (wsBuffer_.size() >= 2) {
        const uint8_t opcode = wsBuffer_[0] & 0x0F;
        const bool fin = (wsBuffer_[0] & 0x80) != 0;
        uint64_t length = wsBuffer_[1] & 0x7F;
        size_t header = 2;
        if (length >= 126) {
            const size_t bytes = length == 126 ? 2 : 8;
            if (wsBuffer_.size() < 2 + bytes) break;
            length = 0;
            for (size_t i = 0; i < bytes; ++i) length = (length << 8) | wsBuffer_[2 + i];
            header += bytes;
        }
        if (wsBuffer_.size() < header + length) break;
        const auto begin = wsBuffer_.begin() + static_cast<std::ptrdiff_t>(header);
        const std::vector<uint8_t> payload(begin, begin + static_cast<std::ptrdiff_t>(length));
        wsBuffer_.erase(wsBuffer_.begin(), begin + static_cast<std::ptrdiff_t>(length));
        took = true;
        if (opcode == 0x8) {
            // The close code is big-endian in the first two bytes, or 1005 when the payload is
            // shorter. The remaining bytes are the reason.
            closeCode_ = payload.size() >= 2 ? static_cast<uint16_t>((payload[0] << 8) | payload[1]) : 1005;
            closeReason_.assign(payload.begin() + std::min<ptrdiff_t>(2, static_cast<ptrdiff_t>(payload.size())),
                                payload.end());
            continue;
        }
        if (opcode == 0xA) {
            pongs_.emplace_back(payload.begin(), payload.end());
            continue;
        }
        // Pongs are stored and pings are dropped without any answer.
        if (opcode == 0x9) continue;
        // Fragments build up in wsMessage_ until FIN. A finished message that starts with the four
        // checked bytes is appended whole to buffer_ for readFrame. Any other message is queued as
        // voice.
        wsMessage_.insert(wsMessage_.end(), payload.begin(), payload.end());
        if (!fin) continue;
        if (wsMessage_.size() >= 4 && wsMessage_[0] == 0x43 && wsMessage_[1] == 0x53 && wsMessage_[2] == 0x57 &&
            wsMessage_[3] == 0x42) {
            buffer_.insert(buffer_.end(), wsMessage_.begin(), wsMessage_.end());
        } else {
            voice_.push_back(wsMessage_);
        }
        wsMessage_.clear();
    }
    return took;
}

// Returns the oldest voice message. Protocol bytes that fill gathers meanwhile stay in buffer_ for
// readFrame.
std::optional<std::vector<uint8_t>> TestClient::readVoice(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (voice_.empty()) {
        if (!fill(deadline)) return std::nullopt;
    }
    std::vector<uint8_t> first = std::move(voice_.front());
    voice_.erase(voice_.begin());
    return first;
}

// In WebSocket mode the bytes go out as a single message with the default opcode.
bool TestClient::sendRaw(std::span<const uint8_t> bytes) { return webSocket_ ? sendMessage(bytes) : sendBytes(bytes); }

// Returns true after one read adds raw bytes, or after at least one whole WebSocket frame arrives.
// Returns false at the deadline or when the peer closes. ended_ then makes every later call fail
// at once.
bool TestClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{socket_.fd(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        uint8_t chunk[65536];
        const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        if (!webSocket_) {
            buffer_.insert(buffer_.end(), chunk, chunk + n);
            return true;
        }
        wsBuffer_.insert(wsBuffer_.end(), chunk, chunk + n);
        // Only part of a frame arrived, so the loop keeps reading against the same deadline.
        if (takeWebSocketFrames()) return true;
    }
}

// Waits until the header and its full payload are in buffer_. It removes exactly one frame and
// leaves any later bytes for the next call.
std::optional<Frame> TestClient::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (buffer_.size() >= kHeaderSize) {
            const FrameHeader header = decodeHeader(buffer_.data());
            if (buffer_.size() >= kHeaderSize + header.length) {
                Frame frame{
                    header.type, header.flags,
                    std::vector<uint8_t>(buffer_.begin() + kHeaderSize,
                                         buffer_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + header.length))};
                buffer_.erase(buffer_.begin(),
                              buffer_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + header.length));
                return frame;
            }
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

// Frames of other types are read and thrown away. The time left is recomputed each pass, so the
// total wait never exceeds timeout.
std::optional<Frame> TestClient::waitFor(uint16_t type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto frame = readFrame(left);
        if (!frame) return std::nullopt;
        if (frame->type == type) return frame;
    }
}

// Discards incoming data and returns true only once the peer has closed. A timeout returns false.
bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        buffer_.clear();
        if (!fill(deadline) && !ended_) return false;
    }
    return true;
}

bool TestClient::hello() {
    if (!send(PacketWriter(kHello))) return false;
    return waitFor(kHelloReply).has_value();
}

// extras are written as further strings after identity. The reply is read as status, client id and
// role.
std::optional<AuthReply> TestClient::auth(const std::string& nickname, const std::string& password,
                                          const std::string& identity, std::vector<std::string> extras) {
    PacketWriter w(kAuth);
    w.writeString(nickname).writeString(password).writeString(identity);
    for (const auto& e : extras) w.writeString(e);
    if (!send(w)) return std::nullopt;
    auto frame = waitFor(kAuthResult);
    if (!frame) return std::nullopt;
    PacketReader r = frame->reader();
    AuthReply reply;
    reply.status = r.readU16();
    reply.clientId = r.readU32();
    reply.role = r.readU8();
    return reply;
}

// Returns 0 on any failure. After a successful auth, every frame up to and including the channel
// join result is kept in burst.
uint32_t TestClient::login(uint16_t port, const std::string& nickname, const std::string& password,
                           const std::string& identity) {
    if (!connect(port) || !hello()) return 0;
    auto reply = auth(nickname, password, identity);
    if (!reply || reply->status != 0) return 0;
    burst.clear();
    while (auto frame = readFrame()) {
        burst.push_back(*frame);
        if (frame->type == kChannelJoinResult) return reply->clientId;
    }
    return 0;
}

namespace {
// A name no stored file can have: refused before the disk is touched.
constexpr std::string_view kNoSuchFile = "sync/";
// The download answer repeats the requested name, so a refusal carrying this name marks the point
// after which all earlier frames have been read.
PacketWriter syncRequest() { return PacketWriter(kFileDownload).writeString(kNoSuchFile); }
}  // namespace

// Failures are reported with ADD_FAILURE, and the frames gathered so far are still returned.
// Frames after the answer stay in buffer_.
std::vector<Frame> TestClient::framesBefore(const PacketWriter& request, bool (*isAnswer)(const Frame&)) {
    std::vector<Frame> before;
    if (!send(request)) {
        ADD_FAILURE() << "sync request not sent";
        return before;
    }
    while (auto frame = readFrame()) {
        if (isAnswer(*frame)) return before;
        before.push_back(std::move(*frame));
    }
    ADD_FAILURE() << "no answer to the sync request";
    return before;
}

bool TestClient::sendSync() { return send(syncRequest()); }

// Matches only a download result that carries the sync name and a zero byte.
bool TestClient::isSyncAnswer(const Frame& frame) {
    if (frame.type != kFileDownloadResult) return false;
    PacketReader r = frame.reader();
    return r.readString() == kNoSuchFile && r.readU8() == 0;
}

std::vector<Frame> TestClient::framesBeforeSync() { return framesBefore(syncRequest(), isSyncAnswer); }

std::vector<Frame> TestClient::framesBeforeHelloReply() {
    return framesBefore(PacketWriter(kHello), [](const Frame& f) { return f.type == kHelloReply; });
}

size_t countOf(const std::vector<Frame>& frames, uint16_t type) {
    return static_cast<size_t>(std::ranges::count(frames, type, &Frame::type));
}

// Skips the leading 16-bit field of each error frame and keeps its text.
std::vector<std::string> errorTextsOf(const std::vector<Frame>& frames) {
    std::vector<std::string> texts;
    for (const Frame& f : frames) {
        if (f.type != kError) continue;
        PacketReader r = f.reader();
        r.readU16();
        texts.push_back(r.readString());
    }
    return texts;
}

}  // namespace Brimwell::Test
