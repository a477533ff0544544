#include "botapi/BotAPI.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "botapi/BotJson.h"
#include "botapi/BotSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"
#include "server/Server.h"

namespace Brimwell {

BotAPI::BotAPI(uint16_t port, std::shared_ptr<DB::IDatabase> database) : port_(port), database_(std::move(database)) {}

BotAPI::~BotAPI() {
    stop();
    reapFinished();
}

bool BotAPI::start() {
    ListenError error = ListenError::None;
    listenSocket_ = listenTcp(port_, error);
    switch (error) {
        case ListenError::Create: log(LogLevel::ERROR, "[BotAPI] Failed to create socket"); return false;
        case ListenError::Bind: log(LogLevel::ERROR, "[BotAPI] Bind failed on port {}", port_); return false;
        case ListenError::Listen: log(LogLevel::ERROR, "[BotAPI] Listen failed"); return false;
        case ListenError::None: break;
    }
    if (port_ == 0) port_ = localPort(listenSocket_.fd());
    running_.store(true);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    log(LogLevel::INFO, "[BotAPI] Bot API server listening on port {}", port_);
    return true;
}

void BotAPI::stop() {
    if (!running_.exchange(false)) return;
    // shutdown wakes the blocked accept; the descriptor closes once its thread has left it.
    if (listenSocket_.valid()) ::shutdown(listenSocket_.fd(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    listenSocket_.close();

    std::unordered_map<uint64_t, Entry> sessions;
    {
        std::lock_guard lock(sessionMutex_);
        sessions.swap(sessions_);
        published_ = std::make_shared<const SessionList>();
        sessionCount_.store(0, std::memory_order_release);
    }
    // No lock is held while waiting: a session thread may be inside a broadcast.
    for (auto& [id, entry] : sessions) entry.session->requestStop();
    for (auto& [id, entry] : sessions) entry.thread.join();
    reapFinished();
}

void BotAPI::acceptLoop() {
    while (running_.load()) {
        std::string address;
        uint16_t port = 0;
        Socket socket = acceptTcp(listenSocket_.fd(), address, port);
        const int error = errno;
        reapFinished();
        if (!socket.valid()) {
            if (running_.load() && acceptAgain(error)) continue;
            break;
        }
        if (sessionCount_.load() >= kMaxSessions) {
            log(LogLevel::WARN, "[BotAPI] Too many bot connections; refusing {}:{}", address, port);
            continue;
        }
        const uint64_t id = nextSessionId_.fetch_add(1);
        auto session = std::make_shared<BotSession>(std::move(socket), id, virtualServer_, database_);
        std::lock_guard lock(sessionMutex_);
        log(LogLevel::INFO, "[BotAPI] New bot connection (session {})", id);
        Entry& entry = sessions_[id];
        entry.session = session;
        // Published before its thread runs: events skip the lock while no session is published,
        // and a bot that authenticates first would miss them.
        publishLocked();
        // Started under the lock, so the thread's own removal always finds its entry.
        entry.thread = std::thread([this, session] {
            session->run();
            if (session->authenticated()) metrics().botSessions.fetch_sub(1, std::memory_order_relaxed);
            sessionEnded(session->sessionId());
        });
    }
}

void BotAPI::sessionEnded(uint64_t sessionId) {
    std::lock_guard lock(sessionMutex_);
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;  // stop() owns it and joins it
    finished_.push_back(std::move(it->second.thread));
    sessions_.erase(it);
    publishLocked();
}

void BotAPI::reapFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(sessionMutex_);
        done.swap(finished_);
    }
    for (auto& thread : done) thread.join();
}

void BotAPI::publishLocked() {
    auto list = std::make_shared<SessionList>();
    list->reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_) list->push_back(entry.session);
    published_ = std::move(list);
    sessionCount_.store(sessions_.size(), std::memory_order_release);
}

size_t BotAPI::sessionCountForTest() const {
    std::lock_guard lock(sessionMutex_);
    return sessions_.size();
}

// ---- events ------------------------------------------------------------------------------

size_t BotAPI::broadcastEvent(BotEventCode code, std::string_view json) {
    if (json.size() > BotJson::kMaxText) {
        log(LogLevel::WARN, "[BotAPI] Event {} dropped: {} bytes do not fit a frame", static_cast<int>(code),
            json.size());
        return 0;
    }
    std::shared_ptr<const SessionList> sessions;
    {
        std::lock_guard lock(sessionMutex_);
        sessions = published_;
    }
    std::vector<uint8_t> frame;
    size_t sent = 0;
    for (const auto& session : *sessions) {
        if (!session->authenticated()) continue;
        if (frame.empty()) {
            frame = PacketWriter(Brimwell::code(MessageType::BotEvent))
                        .writeU8(static_cast<uint8_t>(code))
                        .writeString(json)
                        .build();
        }
        session->send(frame);
        bump(metrics().botEvents);
        ++sent;
    }
    return sent;
}

size_t BotAPI::onClientEnteredChannel(uint32_t clientId, const std::string& nickname, uint16_t channelId) {
    if (!anySessions()) return 0;
    return broadcastEvent(BotEventCode::ClientEnteredChannel,
                          BotJson::clientEnteredChannel(clientId, nickname, channelId));
}

size_t BotAPI::onClientLeft(uint32_t clientId, const std::string& nickname) {
    if (!anySessions()) return 0;
    return broadcastEvent(BotEventCode::ClientLeft, BotJson::clientLeft(clientId, nickname));
}

size_t BotAPI::onChatMessage(uint32_t clientId, uint16_t channelId, const std::string& nickname,
                             const std::string& text) {
    if (!anySessions()) return 0;
    return broadcastEvent(BotEventCode::ChatMessage, BotJson::chatMessage(clientId, channelId, nickname, text));
}

size_t BotAPI::onChannelCreated(uint16_t channelId, const std::string& name, uint16_t parentId) {
    if (!anySessions()) return 0;
    return broadcastEvent(BotEventCode::ChannelCreated, BotJson::channelCreated(channelId, name, parentId));
}

size_t BotAPI::onChannelDeleted(uint16_t channelId) {
    if (!anySessions()) return 0;
    return broadcastEvent(BotEventCode::ChannelDeleted, BotJson::channelDeleted(channelId));
}

}  // namespace Brimwell
