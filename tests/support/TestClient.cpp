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

namespace Brimwell::Test {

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
    return true;
}

bool TestClient::sendRaw(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket_.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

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
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }
}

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
PacketWriter syncRequest() { return PacketWriter(kFileDownload).writeString(kNoSuchFile); }
}  // namespace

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
