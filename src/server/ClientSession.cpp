/*
 * Runs one client connection. Bytes from the transport arrive as a stream (onReceive) or as whole
 * messages (onMessage) and go through decoder_, which calls handleFrame for each complete frame;
 * handleFrame applies flood control and dispatches to the request table. While a frame is
 * incomplete, the bytes it holds and when it started are reported to the server, so the server can
 * weigh them against its limits. Closing is decided once, through the atomic state_ in markClosed,
 * which both send and disconnect use. The client record, identity and virtual server are guarded
 * by infoMutex_.
 */
#include "server/ClientSession.h"

#include <exception>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/RequestTable.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

ClientSession::ClientSession(std::shared_ptr<ClientTransport> transport, uint32_t clientId)
    : transport_(std::move(transport)), clientId_(clientId), remoteAddress_(transport_->peerAddress()) {
    info_.clientId = clientId;
}

ClientSession::~ClientSession() = default;

// ---- receiving ---------------------------------------------------------------------------

uint32_t ClientSession::maxPayload() const {
    // Frames before login are held to the smaller kMaxPayloadBeforeLogin, so a client that has not
    // logged in cannot send a full-size payload.
    return state() == SessionState::Authenticated ? kMaxPayload : kMaxPayloadBeforeLogin;
}

void ClientSession::onReceive(const uint8_t* bytes, size_t count) {
    // Once framing has failed, later bytes are ignored rather than parsed.
    if (decoder_.failed()) return;
    // If the frame count changes during feed(), countUnfinished is told that a new frame may now
    // be the unfinished one.
    const uint64_t framesBefore = decoder_.frameCount();
    const FrameFault fault = decoder_.feed(
        bytes, count, [this] { return maxPayload(); }, [this](const FrameView& frame) { handleFrame(frame); });
    countUnfinished(decoder_.heldBytes(), decoder_.frameCount() != framesBefore);
    if (fault != FrameFault::None) framingFailed(fault);
}

void ClientSession::countUnfinished(size_t held, bool newOne) {
    // Nothing shared is touched unless the unfinished frame changed.
    if (server_ == nullptr || (held == heldUnfinished_ && (held == 0 || !newOne))) return;
    if (held == 0) {
        unfinishedSince_.store(0, std::memory_order_relaxed);
    } else if (heldUnfinished_ == 0 || newOne) {
        unfinishedSince_.store(server_->now(), std::memory_order_relaxed);
    }
    // Example: going from 4096 bytes held to 1024 gives -3072, applied to both the server's total
    // and this session's counted share.
    const int64_t delta = static_cast<int64_t>(held) - static_cast<int64_t>(heldUnfinished_);
    heldUnfinished_ = held;
    if (delta == 0) return;
    // countedUnfinished_ records what this session has added to the server's total, so
    // receiveEnded can take exactly that back.
    countedUnfinished_.fetch_add(delta, std::memory_order_relaxed);
    server_->unfinishedFrameBytesChanged(delta);
}

void ClientSession::receiveEnded() {
    // Drops any partial frame and removes this session's share from the server's unfinished total.
    decoder_.discard();
    heldUnfinished_ = 0;
    unfinishedSince_.store(0, std::memory_order_relaxed);
    if (server_ != nullptr) server_->unfinishedFrameBytesChanged(-takeCountedUnfinished());
}

void ClientSession::onMessage(const uint8_t* bytes, size_t count) {
    if (decoder_.failed()) return;
    const FrameFault fault = decoder_.feedMessage(
        bytes, count, [this] { return maxPayload(); }, [this](const FrameView& frame) { handleFrame(frame); });
    if (fault != FrameFault::None) framingFailed(fault);
}

void ClientSession::framingFailed(FrameFault fault) {
    // faultHeader() holds the header of the frame that failed, and its fields are used only for
    // logging.
    const FrameHeader& header = decoder_.faultHeader();
    switch (fault) {
        case FrameFault::None: return;
        case FrameFault::BadMagic:
            log(LogLevel::WARN, "Client {}: bad magic {:08X} \xE2\x80\x93 disconnecting", clientId_, header.magic);
            return disconnect("Protocol error");
        case FrameFault::VersionMismatch:
            log(LogLevel::WARN, "Client {}: version mismatch {}", clientId_, header.version);
            return disconnect("Version mismatch");
        case FrameFault::Oversized:
            log(LogLevel::WARN, "Client {}: oversized packet {} bytes", clientId_, header.length);
            return disconnect("Oversized packet");
        case FrameFault::Unfinished:
            log(LogLevel::WARN, "Client {}: message ends inside a frame \xE2\x80\x93 disconnecting", clientId_);
            return disconnect("Protocol error");
    }
}

void ClientSession::handleFrame(const FrameView& frame) {
    // Exceptions from parsing or serving, such as PacketReader's underflow, are logged and the
    // session stays open.
    try {
        const Request* request = findRequest(frame.type);
        // Flood control runs before the payload is read, so a dropped message costs no parsing.
        if (!withinFloodBudget(frame.type, request != nullptr && request->flood)) return;
        PacketReader reader(frame.payload, frame.length);
        if (request != nullptr) return serveRequest(*request, *this, reader);
        log(LogLevel::TRACE, "Client {}: unhandled message type {:04X}", clientId_, frame.type);
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "Client {}: packet processing error: {}", clientId_, e.what());
    } catch (...) {
        log(LogLevel::WARN, "Client {}: packet processing error: {}", clientId_, "unknown error");
    }
}

void ClientSession::sendError(std::string_view text) {
    // The payload is a u16 followed by the text as a length-prefixed string.
    send(PacketWriter(code(MessageType::Error)).writeU16(4).writeString(text).build());
}

bool ClientSession::withinFloodBudget(uint16_t type, bool chatLike) {
    // Only requests marked flood count, and only for logged-in clients while flood control is on.
    if (!chatLike) return true;
    if (server_ == nullptr || !server_->clientLimits().floodEnabled || state() != SessionState::Authenticated)
        return true;
    const ClientLimits& limits = server_->clientLimits();
    // The bucket is built on first use, from the limits in force at that moment.
    if (!floodBudgetSet_) {
        floodBudget_ = TokenBucket(limits.floodPerSecond, limits.floodBurst);
        floodBudgetSet_ = true;
    }
    const int64_t now = server_->now();
    if (floodBudget_.take(now)) return true;
    // One answer per second: the refusal itself must not become a flood towards a slow reader.
    if (now >= floodErrorAllowedAt_) {
        floodErrorAllowedAt_ = now + 1'000'000'000;
        log(LogLevel::DEBUG, "Client {}: flood control dropped message type {:04X}", clientId_, type);
        sendError("You are sending too fast.");
    }
    return false;
}

// ---- sending and closing -----------------------------------------------------------------

void ClientSession::send(std::span<const uint8_t> frame) {
    // After the session has closed, sends are dropped silently.
    if (state() == SessionState::Closed) return;
    if (transport_->write(frame)) return;
    // A failed write means the send queue overflowed. markClosed returns true only once, so the
    // overflow metric counts each session at most once even if several sends fail.
    if (markClosed("Send queue overflow")) bump(metrics().sendQueueOverflows);
    transport_->close("Send queue overflow");
}

bool ClientSession::markClosed(std::string_view reason) {
    // The exchange lets exactly one caller see a state other than Closed; every other caller gets
    // false and does nothing.
    if (state_.exchange(SessionState::Closed, std::memory_order_acq_rel) == SessionState::Closed) return false;
    if (!reason.empty()) log(LogLevel::INFO, "Disconnecting client {}: {}", clientId_, reason);
    return true;
}

void ClientSession::disconnect(std::string_view reason) {
    if (!markClosed(reason)) return;
    transport_->close(reason);
}

// ---- client record -----------------------------------------------------------------------

ClientInfo ClientSession::info() const {
    // Returns a copy under the lock, so callers never hold a reference into info_.
    std::lock_guard lock(infoMutex_);
    return info_;
}

// The change runs while infoMutex_ is held, so readers see it either not at all or in full.
void ClientSession::changeInfo(const std::function<void(ClientInfo&)>& change) {
    std::lock_guard lock(infoMutex_);
    change(info_);
}

std::shared_ptr<VirtualServer> ClientSession::virtualServer() const {
    std::lock_guard lock(infoMutex_);
    // virtualServer_ is a weak pointer, so the result is null once the virtual server is gone.
    return virtualServer_.lock();
}

std::string ClientSession::identity() const {
    std::lock_guard lock(infoMutex_);
    return identity_;
}

void ClientSession::setLoginStrings(std::string identity, std::string authExtra1, std::string authExtra2) {
    std::lock_guard lock(infoMutex_);
    info_.authExtra1 = std::move(authExtra1);
    info_.authExtra2 = std::move(authExtra2);
    identity_ = std::move(identity);
}

void ClientSession::setVirtualServer(const std::shared_ptr<VirtualServer>& vs) {
    std::lock_guard lock(infoMutex_);
    virtualServer_ = vs;
}

}  // namespace Brimwell
