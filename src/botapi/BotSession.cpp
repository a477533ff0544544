/*
 * Runs one bot's connection. run() polls the socket and an eventfd, and feeds received bytes
 * through the FrameDecoder into handleFrame, which routes auth frames to handleAuth and command
 * frames to handleCommand. A session must present a valid bot token before any command runs; after
 * that, runCommand turns each command code and its argument text into VirtualServer calls and a
 * BotResult. Answers and events both go through send(), which writes at once when it can and
 * otherwise queues under sendMutex_, waking the loop so it polls for writability. The loop ends on
 * peer close, framing fault, queue overflow or requestStop, then closes the socket and removes the
 * bot's phantom user.
 */
#include "botapi/BotSession.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/Logger.h"
#include "base/Metrics.h"
#include "botapi/BotArguments.h"
#include "botapi/BotJson.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

constexpr size_t kReceiveChunk = 4096;

uint16_t channelArgument(std::string_view args) {
    // The cap is the type's maximum, so a value above 65535 throws Unreadable instead of wrapping
    // in the cast; an absent key gives 0.
    return static_cast<uint16_t>(BotArguments::number(args, "channelId", UINT16_MAX));
}

uint32_t clientArgument(std::string_view args) {
    return static_cast<uint32_t>(BotArguments::number(args, "clientId", UINT32_MAX));
}

// Status 0 with this fixed body answers every command that succeeds without returning data.
BotResult done() { return {0, R"({"ok":true})"}; }

// What a command could not do.
enum class BotFailure : uint8_t { UserNotFound, MoveFailed, UnknownCommand };

// The one place where a failure becomes the bot's answer.
BotResult failed(BotFailure why) {
    // Both named failures answer with status 7 and an {"ok":false,...} body, differing only in the
    // text; UnknownCommand breaks out to the status-255 answer below.
    switch (why) {
        case BotFailure::UserNotFound: return {7, BotJson::failure("User not found")};
        case BotFailure::MoveFailed: return {7, BotJson::failure("Move failed")};
        case BotFailure::UnknownCommand: break;
    }
    return {255, R"({"error":"Unknown command"})"};  // this answer has never had the "ok" member
}

}  // namespace

BotSession::BotSession(Socket socket, uint64_t sessionId, std::weak_ptr<VirtualServer> vs,
                       std::shared_ptr<DB::IDatabase> database, std::string remoteAddress,
                       std::shared_ptr<FailureBudget> failures)
    : socket_(std::move(socket)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sessionId_(sessionId),
      virtualServer_(std::move(vs)),
      database_(std::move(database)),
      remoteAddress_(std::move(remoteAddress)),
      failures_(std::move(failures)) {}

BotSession::~BotSession() = default;

// ---- the session thread ------------------------------------------------------------------

void BotSession::run() {
    uint8_t chunk[kReceiveChunk];
    // Both conditions are checked again on each pass: requestStop clears running_, and close
    // invalidates the socket.
    while (running_.load(std::memory_order_acquire) && socket_.valid()) {
        bool wantWrite = false;
        {
            std::lock_guard lock(sendMutex_);
            // POLLOUT is requested only while output is waiting; asking for it with an empty queue
            // would make poll return at once on every pass.
            wantWrite = !queue_.empty();
        }
        pollfd fds[2] = {{socket_.fd(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                         {wakeFd_.fd(), POLLIN, 0}};
        // An infinite timeout is enough because every reason to act (input, writability, a stop or
        // newly queued output) arrives as an fd event.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Reading the eventfd resets its counter, so several wake() calls before this read
            // cost a single wake-up.
            uint64_t ignored = 0;
            (void)!::read(wakeFd_.fd(), &ignored, sizeof ignored);
        }
        // Checked after the drain, so a requestStop that arrived during the poll ends the loop
        // before more bytes are handled.
        if (!running_.load(std::memory_order_acquire)) break;
        if (fds[0].revents & POLLOUT) {
            std::lock_guard lock(sendMutex_);
            queue_.flush(socket_.fd());
        }
        // POLLHUP and POLLERR also lead into recv, which then returns 0 or an error and ends the
        // loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
            if (n > 0) {
                // False from onReceive means a framing fault; leaving the loop runs the cleanup
                // below.
                if (!onReceive(chunk, static_cast<size_t>(n))) break;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                break;
            }
        }
    }
    // Closing under the send lock first makes concurrent send() calls from other threads return at
    // once.
    close();
    // Only an authenticated session registered a phantom user, so only then is there one to
    // remove.
    if (authenticated() && botId_ != 0) {
        if (const auto vs = virtualServer_.lock()) vs->removeBotUser(botId_);
    }
    log(LogLevel::INFO, "[BotAPI] Bot session {} disconnected ({})", sessionId_, botName_);
}

void BotSession::requestStop() {
    // The release store pairs with the acquire loads in run().
    running_.store(false, std::memory_order_release);
    wake();
}

void BotSession::wake() {
    const uint64_t one = 1;
    // Writing 1 adds to the eventfd counter and makes it readable, which returns run() from its
    // poll.
    if (wakeFd_.valid()) (void)!::write(wakeFd_.fd(), &one, sizeof one);
}

void BotSession::close() {
    std::lock_guard lock(sendMutex_);
    // closed_ is set under the same lock send() takes, so no frame can be queued after the queue
    // is cleared.
    closed_ = true;
    queue_.clear();
    socket_.close();
}

// ---- receiving ---------------------------------------------------------------------------

bool BotSession::onReceive(const uint8_t* bytes, size_t count) {
    // Once the decoder has failed, further bytes are refused without being parsed.
    if (decoder_.failed()) return false;
    const FrameFault fault = decoder_.feed(
        bytes, count, [this] { return authenticated() ? kMaxPayload : kMaxUnauthenticatedPayload; },
        [this](const FrameView& frame) { handleFrame(frame); });
    if (fault == FrameFault::None) return true;
    log(LogLevel::WARN, "[BotAPI] Bot session {}: {} \xE2\x80\x93 disconnecting", sessionId_, describe(fault));
    return false;
}

void BotSession::handleFrame(const FrameView& frame) {
    // Exceptions from reading the payload or from the handlers, including BotArguments::Unreadable
    // from a bad number, drop only this frame. No reply is sent and the session continues.
    try {
        PacketReader reader(frame.payload, frame.length);
        switch (static_cast<MessageType>(frame.type)) {
            case MessageType::BotAuth: return handleAuth(reader);
            case MessageType::BotCommand: return handleCommand(reader);
            // Frame types other than the two bot messages are ignored without a reply.
            default: return;
        }
    } catch (const std::exception& e) {
        log(LogLevel::DEBUG, "[BotAPI] Bot session {}: frame dropped: {}", sessionId_, e.what());
    }
}

void BotSession::handleAuth(PacketReader& reader) {
    // A second auth frame after success gets no reply at all.
    if (authenticated()) return;
    const std::string token = reader.readString();
    const auto reply = [&](uint16_t status, std::string_view text) {
        send(PacketWriter(code(MessageType::BotAuthResult)).writeU16(status).writeString(text).build());
    };
    // The answer is status 255 with a plain text; the session stays open and the bot may try
    // again.
    if (!database_) return reply(255, "Database not available");
    // Past the address's failure budget the token is refused without being looked up.
    if (failures_ && !failures_->allows(remoteAddress_)) return reply(30, "Invalid or inactive bot token");
    const auto found = database_->GetBotToken(token);
    if (!found) {
        if (failures_) failures_->recordFailure(remoteAddress_);
        log(LogLevel::WARN, "[BotAPI] Bot session {} auth failed \xE2\x80\x93 bad token", sessionId_);
        return reply(30, "Invalid or inactive bot token");
    }
    // These fields are written before authenticated_ is stored with release order, so a thread
    // that sees authenticated() true also sees the bot's id and name.
    botId_ = found->id;
    botName_ = found->bot_name;
    botDescription_ = found->description;
    permissions_ = found->permissions;
    // A failed last-used update is only logged; authentication still succeeds.
    try {
        database_->UpdateBotTokenLastUsed(botId_);
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[BotAPI] Bot session {}: {}", sessionId_, e.what());
    }
    // Published after the result, so the bot's first frame is its answer, never an event.
    reply(0, "Authenticated as: " + botName_);
    authenticated_.store(true, std::memory_order_release);
    bump(metrics().botSessionsOpened);
    metrics().botSessions.fetch_add(1, std::memory_order_relaxed);
    // The phantom user appears only after the reply has gone out. If the virtual server is already
    // gone, the session stays authenticated without one.
    if (const auto vs = virtualServer_.lock()) vs->registerBotUser(botId_, botName_, botDescription_);
    log(LogLevel::INFO, "[BotAPI] Bot '{}' (session {}) authenticated", botName_, sessionId_);
}

void BotSession::handleCommand(PacketReader& reader) {
    // Commands that arrive before authentication are dropped without a reply.
    if (!authenticated()) return;
    const auto vs = virtualServer_.lock();
    // A command is also dropped without a reply when the virtual server no longer exists.
    if (!vs) return;
    // The payload is a command byte followed by the argument string; reading past its end throws
    // into handleFrame.
    const uint8_t command = reader.readU8();
    const std::string args = reader.readString();
    const BotResult result = runCommand(*vs, command, args);
    send(PacketWriter(code(MessageType::BotCommandResult)).writeU16(result.status).writeString(result.json).build());
}

BotResult BotSession::runCommand(VirtualServer& vs, uint8_t command, std::string_view args) {
    // A byte with no BotCommandCode enumerator matches no case and falls through to the
    // UnknownCommand answer.
    switch (static_cast<BotCommandCode>(command)) {
        case BotCommandCode::SendText: {
            // Given args {"text":"hi","channelId":5}, "hi" is posted to channel 5. With "all":true
            // anywhere, channel 0 is used whatever channelId says.
            const std::string text = BotArguments::string(args, "text");
            const uint16_t channelId = channelArgument(args);
            // Channel 0 is the whole server.
            vs.postChannelMessage(ChatAuthor::bot(botName_), BotArguments::all(args) ? 0 : channelId, text);
            return done();
        }
        case BotCommandCode::Kick: {
            // An absent clientId yields 0, and kick's lookup then decides the outcome.
            const uint32_t clientId = clientArgument(args);
            std::string reason = BotArguments::string(args, "reason");
            // An absent, empty or unterminated reason falls back to the default text.
            if (reason.empty()) reason = "Bot kick";
            return vs.kick(clientId, 0, reason) ? done() : failed(BotFailure::UserNotFound);
        }
        case BotCommandCode::Move: {
            const uint32_t clientId = clientArgument(args);
            const uint16_t channelId = channelArgument(args);
            // Any false result from joinChannel, whatever its cause, is answered as MoveFailed.
            return vs.joinChannel(clientId, channelId, "") ? done() : failed(BotFailure::MoveFailed);
        }
        // List results carry the bare JSON array, without an "ok" member.
        case BotCommandCode::ListClients: return {0, BotJson::clientList(vs)};
        case BotCommandCode::ListChannels: return {0, BotJson::channelList(vs)};
        case BotCommandCode::Ban: {
            const uint32_t clientId = clientArgument(args);
            std::string reason = BotArguments::string(args, "reason");
            if (reason.empty()) reason = "Bot ban";
            // An absent durationSec gives 0. A sign is skipped, so "-60" reads as 60.
            const int64_t duration = BotArguments::durationSec(args);
            return vs.ban(clientId, 0, reason, duration) ? done() : failed(BotFailure::UserNotFound);
        }
    }
    return failed(BotFailure::UnknownCommand);
}

// ---- sending -----------------------------------------------------------------------------

void BotSession::send(std::span<const uint8_t> frame) {
    std::lock_guard lock(sendMutex_);
    if (closed_ || !socket_.valid()) return;
    // Recorded before writing because only the change from empty to queued needs a wake-up; if
    // output was already waiting, run() is already polling for writability.
    const bool wasEmpty = queue_.empty();
    switch (queue_.write(socket_.fd(), frame)) {
        case OutputQueue::Write::Sent: return;
        case OutputQueue::Write::Queued:
            if (wasEmpty) wake();  // the session thread starts watching for writability
            return;
        // Overflow means the bot is not reading fast enough to keep its queue under the cap.
        case OutputQueue::Write::Overflow: break;
    }
    log(LogLevel::WARN, "[BotAPI] Bot session {} ({}) send queue overflow \xE2\x80\x93 disconnecting", sessionId_,
        botName_);
    closed_ = true;
    queue_.clear();
    ::shutdown(socket_.fd(), SHUT_RDWR);  // the session thread sees the end and cleans up
    // Clearing running_ and waking makes the loop exit on its next pass even if the socket reports
    // nothing.
    running_.store(false, std::memory_order_release);
    wake();
}

}  // namespace Brimwell
