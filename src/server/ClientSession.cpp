#include "server/ClientSession.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "platform/CompletionPort.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/RequestTable.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

ClientSession::ClientSession(Socket socket, uint32_t clientId, std::string remoteAddress)
    : socket_(std::move(socket)), clientId_(clientId), remoteAddress_(std::move(remoteAddress)) {
    receiveBuffer_.reserve(4096);
    info_.clientId = clientId;
}

ClientSession::~ClientSession() {
    if (port_ && writeHandle_.valid()) port_->forget(writeHandle_.fd());
}

void ClientSession::attachPort(std::shared_ptr<CompletionPort> port) {
    std::lock_guard lock(sendMutex_);
    port_ = std::move(port);
}

// ---- receiving ---------------------------------------------------------------------------

void ClientSession::onReceive(const uint8_t* bytes, size_t count) {
    if (framingFailed_) return;
    if (receiveBuffer_.empty()) {
        // Common case: whole frames in one chunk are parsed in place, only a tail is kept.
        const size_t consumed = parseFrames(bytes, count);
        if (!framingFailed_) receiveBuffer_.insert(receiveBuffer_.end(), bytes + consumed, bytes + count);
        return;
    }
    receiveBuffer_.insert(receiveBuffer_.end(), bytes, bytes + count);
    const size_t consumed = parseFrames(receiveBuffer_.data(), receiveBuffer_.size());
    if (framingFailed_) {
        receiveBuffer_.clear();
        return;
    }
    // One compaction per chunk instead of one per frame.
    receiveBuffer_.erase(receiveBuffer_.begin(), receiveBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

size_t ClientSession::parseFrames(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (size - offset >= kHeaderSize) {
        const FrameHeader header = decodeHeader(data + offset);
        if (header.magic != kFrameMagic) {
            log(LogLevel::WARN, "Client {}: bad magic {:08X} \xE2\x80\x93 disconnecting", clientId_, header.magic);
            framingFailed_ = true;
            disconnect("Protocol error");
            return offset;
        }
        if (header.version != kProtocolVersion) {
            log(LogLevel::WARN, "Client {}: version mismatch {}", clientId_, header.version);
            framingFailed_ = true;
            disconnect("Version mismatch");
            return offset;
        }
        const uint32_t limit = state() == SessionState::Authenticated ? kMaxPayload : kMaxPayloadBeforeLogin;
        if (header.length > limit) {
            log(LogLevel::WARN, "Client {}: oversized packet {} bytes", clientId_, header.length);
            framingFailed_ = true;
            disconnect("Oversized packet");
            return offset;
        }
        if (size - offset - kHeaderSize < header.length) break;
        try {
            handlePacket(header.type, data + offset + kHeaderSize, header.length);
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "Client {}: packet processing error: {}", clientId_, e.what());
        } catch (...) {
            log(LogLevel::WARN, "Client {}: packet processing error: {}", clientId_, "unknown error");
        }
        offset += kHeaderSize + header.length;
    }
    return offset;
}

void ClientSession::handlePacket(uint16_t type, const uint8_t* payload, uint32_t length) {
    const Request* request = findRequest(type);
    if (!withinFloodBudget(type, request != nullptr && request->flood)) return;
    PacketReader reader(payload, length);
    if (request != nullptr) return serveRequest(*request, *this, reader);
    if (server_ != nullptr && server_->packetHookForTest()) {
        server_->packetHookForTest()(*this, type, reader);
        return;
    }
    log(LogLevel::TRACE, "Client {}: unhandled message type {:04X}", clientId_, type);
}

void ClientSession::sendError(std::string_view text) {
    send(PacketWriter(code(MessageType::Error)).writeU16(4).writeString(text).build());
}

bool ClientSession::withinFloodBudget(uint16_t type, bool chatLike) {
    if (!chatLike) return true;
    if (server_ == nullptr || !server_->clientLimits().floodEnabled || state() != SessionState::Authenticated)
        return true;
    const ClientLimits& limits = server_->clientLimits();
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

// ---- sending -----------------------------------------------------------------------------

namespace {
thread_local OutputTurn* currentTurn = nullptr;
// A buffer grown by a burst (a login's lists, say) is given back once it has drained, so an
// idle client costs no more than before.
constexpr size_t kKeptOutputCapacity = 4u << 10;
// Past this much queued in one turn, the turn writes at once (the socket buffer's order).
constexpr size_t kTurnFlushBytes = 64u << 10;
}  // namespace

OutputTurn::OutputTurn() : previous_(currentTurn) { currentTurn = this; }

OutputTurn::~OutputTurn() {
    currentTurn = previous_;
    flush();
}

OutputTurn* OutputTurn::current() { return currentTurn; }

void OutputTurn::flush() {
    // A flush may itself send (nothing does today), so sessions are taken out first.
    std::vector<std::shared_ptr<ClientSession>> sessions;
    sessions.swap(sessions_);
    for (const auto& session : sessions) session->flushTurn();
    sessions.clear();
    if (sessions_.empty()) sessions_.swap(sessions);  // keep the capacity for the next turn
}

void ClientSession::send(std::span<const uint8_t> frame) {
    if (state() == SessionState::Closed) return;
    OutputTurn* turn = OutputTurn::current();
    std::lock_guard lock(sendMutex_);
    if (sendSink_) return sendSink_(frame);
    if (shutDown_ || !socket_.valid()) return;
    if (turn != nullptr) {
        if (!queueLocked(frame)) return;
        if (writeArmed_) return;  // the writable completion flushes it
        // A turn that sends a lot to one client writes as it goes, not all at its end.
        if (queuedLocked() >= kTurnFlushBytes) {
            if (!flushLocked()) armWritableLocked();
            return;
        }
        if (!inTurn_) {
            inTurn_ = true;
            turn->list(shared_from_this());
        }
        return;
    }
    size_t offset = 0;
    if (queuedLocked() == 0) {
        while (offset < frame.size()) {
            const ssize_t n =
                ::send(socket_.fd(), frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                offset += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return;  // a dead connection shows on the receive side
            }
        }
        if (offset == frame.size()) return;
    }
    if (!queueLocked(frame.subspan(offset))) return;
    if (!inTurn_ && !flushLocked()) armWritableLocked();
}

bool ClientSession::queueLocked(std::span<const uint8_t> frame) {
    if (queuedLocked() + frame.size() > kSendQueueCap) {
        if (markClosed("Send queue overflow")) {
            bump(metrics().sendQueueOverflows);
            shutdownLocked();
        }
        return false;
    }
    if (outSent_ > 0 && outSent_ == out_.size()) {
        out_.clear();
        outSent_ = 0;
    }
    out_.insert(out_.end(), frame.begin(), frame.end());
    return true;
}

void ClientSession::flushTurn() {
    std::lock_guard lock(sendMutex_);
    inTurn_ = false;
    if (shutDown_ || writeArmed_) return;
    if (!flushLocked()) armWritableLocked();
}

// Returns true when nothing is left queued afterwards.
bool ClientSession::flushLocked() {
    while (outSent_ < out_.size()) {
        const ssize_t n =
            ::send(socket_.fd(), out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outSent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep only the unsent tail, so the buffer does not grow with what already left.
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outSent_));
            outSent_ = 0;
            return false;
        } else {
            outSent_ = out_.size();  // a dead connection shows on the receive side
        }
    }
    out_.clear();
    outSent_ = 0;
    if (out_.capacity() > kKeptOutputCapacity) std::vector<uint8_t>().swap(out_);
    return true;
}

void ClientSession::armWritableLocked() {
    if (!port_ || writeArmed_) return;
    bool first = false;
    if (!writeHandle_.valid()) {
        writeHandle_ = Socket(::fcntl(socket_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!writeHandle_.valid()) return;
        first = true;
    }
    writeArmed_ = port_->armWritable(writeHandle_.fd(), clientId_, first);
}

void ClientSession::onWritable() {
    std::lock_guard lock(sendMutex_);
    writeArmed_ = false;
    if (shutDown_) return;
    if (!flushLocked()) armWritableLocked();
}

void ClientSession::captureSendsForTest(SendSink sink) {
    std::lock_guard lock(sendMutex_);
    sendSink_ = std::move(sink);
}

size_t ClientSession::queuedBytesForTest() const {
    std::lock_guard lock(sendMutex_);
    return queuedLocked();
}

// ---- closing -----------------------------------------------------------------------------

bool ClientSession::markClosed(std::string_view reason) {
    if (state_.exchange(SessionState::Closed, std::memory_order_acq_rel) == SessionState::Closed) return false;
    if (!reason.empty()) log(LogLevel::INFO, "Disconnecting client {}: {}", clientId_, reason);
    return true;
}

void ClientSession::shutdownLocked() {
    // Frames queued earlier in this turn (a kick notice, say) still go out if the kernel takes
    // them, as they would have had they been sent at once.
    flushLocked();
    shutDown_ = true;
    out_.clear();
    outSent_ = 0;
    // Wakes the pending receive with end-of-stream; the network core then removes the client.
    if (socket_.valid()) ::shutdown(socket_.fd(), SHUT_RDWR);
}

void ClientSession::disconnect(std::string_view reason) {
    if (!markClosed(reason)) return;
    std::lock_guard lock(sendMutex_);
    shutdownLocked();
}

// ---- client record -----------------------------------------------------------------------

ClientInfo ClientSession::info() const {
    std::lock_guard lock(infoMutex_);
    return info_;
}

void ClientSession::changeInfo(const std::function<void(ClientInfo&)>& change) {
    std::lock_guard lock(infoMutex_);
    change(info_);
}

std::shared_ptr<VirtualServer> ClientSession::virtualServer() const {
    std::lock_guard lock(infoMutex_);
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
