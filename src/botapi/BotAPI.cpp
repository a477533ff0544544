/*
 * Runs the Bot API's accept thread, which admits connections into a mutex-guarded session table,
 * starts one thread per session, and between accepts sweeps for overdue authentication and revoked
 * tokens. Each change to the table republishes an immutable session list, which broadcasts copy
 * under the lock and then walk without it. A session thread removes its own entry on exit and
 * leaves its std::thread on finished_, which the accept thread and stop() join. stop() empties the
 * table first, so exiting sessions find nothing to remove, then asks each session to stop and
 * joins it.
 */
#include "botapi/BotAPI.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "botapi/BotJson.h"
#include "botapi/BotSession.h"
#include "protocol/MessageType.h"
#include "protocol/PacketWriter.h"
#include "server/Server.h"

namespace Brimwell {

BotAPI::BotAPI(uint16_t port, std::shared_ptr<DB::IDatabase> database, BotApiLimits limits)
    : port_(port), database_(std::move(database)), limits_(std::move(limits)) {}

BotAPI::~BotAPI() {
    // Does nothing when never started or already stopped; otherwise every thread is joined before
    // the members go.
    stop();
    reapFinished();
}

bool BotAPI::start() {
    listenSocket_ = openListener(port_, LogLevel::ERROR,
                                 {"[BotAPI] Failed to create socket",
                                  fmt::format("[BotAPI] Bind failed on port {}", port_), "[BotAPI] Listen failed"});
    if (!listenSocket_.valid()) return false;
    // The accept thread waits in poll, also for the next sweep; accept itself must never block.
    ::fcntl(listenSocket_.fd(), F_SETFL, ::fcntl(listenSocket_.fd(), F_GETFL) | O_NONBLOCK);
    // Set before the thread exists, so the loop's first check passes.
    running_.store(true);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    log(LogLevel::INFO, "[BotAPI] Bot API server listening on port {}", port_);
    return true;
}

void BotAPI::stop() {
    // The exchange lets only the first caller go on, so stop() is safe to call twice, as the
    // destructor does.
    if (!running_.exchange(false)) return;
    // shutdown wakes the blocked accept; the descriptor closes once its thread has left it.
    if (listenSocket_.valid()) ::shutdown(listenSocket_.fd(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    listenSocket_.close();

    // The table is moved out whole and the published list emptied, so broadcasts stop reaching
    // these sessions and each session's sessionEnded finds no entry and returns.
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
        // Threads of sessions that ended since the last turn are joined here.
        reapFinished();
        // -1 makes poll wait until a connection arrives; this happens only when sweep has nothing
        // due.
        int timeout = -1;
        if (const auto wait = sweep()) {
            // Rounded up, so a sweep never runs just before its time and spins.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
            // For example, 2.3 ms left waits 3 ms; the wait is capped at 60 seconds.
            timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
        }
        pollfd ready{listenSocket_.fd(), POLLIN, 0};
        if (::poll(&ready, 1, timeout) <= 0) continue;  // a sweep is due, or a signal
        std::string address;
        uint16_t port = 0;
        Socket socket = acceptTcp(listenSocket_.fd(), address, port);
        // errno is saved at once, before later calls can overwrite it.
        const int error = errno;
        if (!socket.valid()) {
            // The connection can vanish between poll and accept on a non-blocking listener; that
            // is not an error.
            if (error == EAGAIN || error == EWOULDBLOCK) continue;
            // Other errors go on only while running and when acceptAgain allows; otherwise the
            // loop ends.
            if (running_.load() && acceptAgain(error)) continue;
            break;
        }
        // Held across admission, insertion, publishing and thread start.
        std::lock_guard lock(sessionMutex_);
        if (!admitLocked(address, port)) continue;
        // Ids start at 1 and are never reused.
        const uint64_t id = nextSessionId_.fetch_add(1);
        auto session =
            std::make_shared<BotSession>(std::move(socket), id, virtualServer_, database_, address, limits_.failures);
        log(LogLevel::INFO, "[BotAPI] New bot connection (session {})", id);
        Entry& entry = sessions_[id];
        entry.session = session;
        entry.address = address;
        entry.authDeadline = Clock::now() + limits_.authTimeout;
        // Published before its thread runs: events skip the lock while no session is published,
        // and a bot that authenticates first would miss them.
        publishLocked();
        // Started under the lock, so the thread's own removal always finds its entry.
        entry.thread = std::thread([this, session] {
            session->run();
            // The counter is lowered only for sessions that authenticated.
            if (session->authenticated()) metrics().botSessions.fetch_sub(1, std::memory_order_relaxed);
            sessionEnded(session->sessionId());
        });
    }
}

// A connection is refused when the table holds kMaxSessions, or when its address already has
// maxUnauthenticatedPerAddress unauthenticated sessions; with the default of 8, the ninth waiting
// connection from one address is refused. Caller holds sessionMutex_.
bool BotAPI::admitLocked(const std::string& address, uint16_t port) {
    const char* refusal = nullptr;
    if (sessions_.size() >= kMaxSessions) {
        refusal = "Too many bot connections";
    } else {
        const auto waiting = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
            return entry.second.address == address && !entry.second.session->authenticated();
        });
        if (static_cast<size_t>(waiting) >= limits_.maxUnauthenticatedPerAddress)
            refusal = "Too many unauthenticated bot connections from this address";
    }
    if (refusal == nullptr) return true;
    // One line a second at most: refusing costs the attacker, not the log.
    if (const auto now = Clock::now(); now - refusalLoggedAt_ >= std::chrono::seconds(1)) {
        refusalLoggedAt_ = now;
        log(LogLevel::WARN, "[BotAPI] {}; refusing {}:{}", refusal, address, port);
    }
    return false;
}

// Sessions are collected under the lock and stopped outside it. The answer is the time to the
// earliest pending authentication deadline or revocation check.
std::optional<BotAPI::Clock::duration> BotAPI::sweep() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<BotSession>> late;
    std::vector<std::shared_ptr<BotSession>> authenticated;
    std::optional<Clock::time_point> next;
    const auto due = [&](Clock::time_point at) { next = next ? std::min(*next, at) : at; };
    {
        std::lock_guard lock(sessionMutex_);
        for (auto& [id, entry] : sessions_) {
            // A session already asked to stop is skipped, so it is logged and stopped once.
            if (entry.closing) continue;
            if (entry.session->authenticated()) {
                authenticated.push_back(entry.session);
            } else if (entry.authDeadline <= now) {
                entry.closing = true;
                late.push_back(entry.session);
            } else {
                due(entry.authDeadline);
            }
        }
    }
    for (const auto& session : late) {
        log(LogLevel::INFO, "[BotAPI] Bot session {} closed: not authenticated within {} ms", session->sessionId(),
            limits_.authTimeout.count());
        session->requestStop();
    }
    // With no authenticated sessions or no database, no revocation check is scheduled; only
    // authentication deadlines count.
    if (authenticated.empty() || !database_) return next ? std::optional(*next - now) : std::nullopt;
    // The token list is read at most once per kRevocationCheck.
    if (now >= nextRevocationCheck_) {
        nextRevocationCheck_ = now + kRevocationCheck;
        // Sessions listed before the tokens are read: one authenticated meanwhile is checked next time.
        std::unordered_set<int64_t> active;
        try {
            for (const auto& token : database_->ListBotTokens()) {
                if (token.active) active.insert(token.id);
            }
        } catch (const std::exception& e) {
            log(LogLevel::WARN, "[BotAPI] Token check failed: {}", e.what());
            // On a failed read no session is closed this round; the check runs again after
            // kRevocationCheck.
            active.clear();
            authenticated.clear();
        }
        // Every listed session whose bot id is not among the active tokens is stopped.
        for (const auto& session : authenticated) {
            if (active.contains(session->botId())) continue;
            {
                std::lock_guard lock(sessionMutex_);
                if (const auto it = sessions_.find(session->sessionId()); it != sessions_.end())
                    it->second.closing = true;
            }
            log(LogLevel::INFO, "[BotAPI] Bot session {} ({}) closed: its token was revoked", session->sessionId(),
                session->botName());
            session->requestStop();
        }
    }
    // next is always set from here on, so the dereference below has a value and the wait is at
    // most kRevocationCheck.
    due(nextRevocationCheck_);
    return *next - now;
}

// Runs on the session's own thread, which cannot join itself, so its std::thread is handed to
// finished_ for the accept thread to join.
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
    // Joined outside the lock, so a thread still finishing never holds up the table.
    for (auto& thread : done) thread.join();
}

// Caller holds sessionMutex_. Each call builds a fresh list; broadcasts holding an older one keep
// it alive until they finish.
void BotAPI::publishLocked() {
    auto list = std::make_shared<SessionList>();
    list->reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_) list->push_back(entry.session);
    published_ = std::move(list);
    sessionCount_.store(sessions_.size(), std::memory_order_release);
}

// Takes the lock and counts unauthenticated sessions too; anySessions reads the atomic copy
// instead.
size_t BotAPI::sessionCount() const {
    std::lock_guard lock(sessionMutex_);
    return sessions_.size();
}

// ---- events ------------------------------------------------------------------------------

size_t BotAPI::broadcastEvent(BotEventCode code, std::string_view json) {
    // An oversized event is dropped before any session is looked at, and 0 is answered.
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
        // The frame is built once, only when at least one authenticated bot will get it, and the
        // same bytes go to all.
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
    // Skips building the JSON when no session is published.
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
