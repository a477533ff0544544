/*
 * Brings the server up from its config file and then serves TCP clients through a completion port.
 * init loads or generates the config, opens the database, creates the virtual servers (or one
 * default), starts UDP voice, and opens the listen socket and completion port, in that order. run
 * starts the accept threads of the virtual-server listeners and the worker threads, then blocks in
 * the main accept loop. Each accepted socket becomes a ClientSession whose IoContext lives in
 * connections_ and is armed for receive; workers read ready sockets and pass the bytes on. stop
 * clears running_ and wakes the accept loop and the workers; vsMutex_ guards virtual servers and
 * listeners, connectionsMutex_ the connection map.
 */
#include "core/Server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "access/Tokens.h"
#include "core/Logger.h"
#include "db/SqliteDatabase.h"
#include "protocol/ClientSession.h"

namespace Brimwell {

namespace {

// A member that is missing or has the wrong type takes the fallback written beside it, so a
// partial entry still yields a full config; a non-string "name", for instance, becomes "Brimwell".
VirtualServerConfig virtualServerFromJson(const nlohmann::json& entry) {
    // Gives a pointer into the entry, or null when the key is absent, so the two readers below can
    // tell absence from a present value.
    const auto member = [&](const char* name) -> const nlohmann::json* {
        const auto it = entry.find(name);
        return it == entry.end() ? nullptr : &*it;
    };
    const auto text = [&](const char* name, const char* fallback) {
        const nlohmann::json* v = member(name);
        return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
    };
    const auto number = [&](const char* name, int32_t fallback) {
        const nlohmann::json* v = member(name);
        return v != nullptr ? Config::toInt32(*v, fallback) : fallback;
    };
    VirtualServerConfig config;
    // The cast keeps only the low 16 bits, so an id of 65537 becomes 1.
    config.id = static_cast<uint16_t>(number("id", 1));
    config.name = text("name", "Brimwell");
    config.serverKey = text("serverKey", "");
    config.serverPassword = text("serverPassword", "");
    config.welcomeMessage = text("welcomeMessage", "Welcome!");
    config.tcpPort = static_cast<uint16_t>(number("tcpPort", 0));
    config.dbPath = text("dbPath", "");
    // Unlike id and port, maxSlots keeps its full int32 range, negatives included; init counts a
    // negative value as 0 when it sums the slots.
    config.maxSlots = number("maxSlots", 32);
    return config;
}

}  // namespace

// A client that reset before accept or a signal: accept again at once. Out of descriptors or
// memory: say so, give the system a moment, and keep serving. Anything else ends the loop.
bool acceptAgain(int error) {
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return true;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        log(LogLevel::WARN, "accept() failed (errno={})", error);
        // The pause paces retries, so a shortage of descriptors or memory does not spin the accept
        // loop at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    return false;
}

Server::Server() = default;

// stop is a no-op if it already ran. Virtual servers and listeners are dropped under vsMutex_,
// leftover workers are joined, and the connections go before the database, so the Server's own
// database reference is the last one it releases.
Server::~Server() {
    stop();
    globalApi_.stop();
    udpVoice_.stop();
    {
        std::lock_guard lock(vsMutex_);
        listeners_.clear();
        virtualServers_.clear();
    }
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    connections_.clear();
    database_.reset();
}

bool Server::init(const std::string& configPath) {
    configPath_ = configPath;
    // A failed load or generation ends init before the logger, the database or any thread exists;
    // substr keeps at most the first 32 characters of the generated token.
    if (!loadConfigOrGenerateDefault(config_, configPath_, [] { return generateToken().substr(0, 32); })) {
        return false;
    }

    const std::string logFile = config_.getString("server.logFile", "brimwell.log");
    const std::string logLevel = config_.getString("server.logLevel", "info");
    tcpPort_ = config_.getPort("server.tcpPort", 9987);
    udpPort_ = config_.getPort("server.udpPort", 9988);

    // The logger starts only here because its file and level come from the config, which is why
    // the database path line below goes straight to stdout.
    Logger::instance().init(logFile, parseLogLevel(logLevel));
    log(LogLevel::INFO, "Brimwell Server starting up");

    const std::string dbPath = config_.getString("server.dbPath", "./data/server.db");
    std::cout << "[DB] Database path: " << dbPath << '\n' << std::flush;
    try {
        // database_ is set only after Open and DebugCheck both succeed, so any exception leaves it
        // empty and init fails.
        auto database = std::make_shared<DB::SqliteDatabase>(dbPath);
        database->Open();
        database->DebugCheck();
        database_ = std::move(database);
    } catch (const std::exception& e) {
        log(LogLevel::FATAL, "Database initialization failed: {}", e.what());
        std::cerr << "[DB] FATAL: " << e.what() << '\n' << std::flush;
        return false;
    }
    // Unlike a database failure, an error while ensuring the admin key is only reported, and
    // start-up continues.
    privilegeKeys_ = std::make_shared<PrivilegeKeyManager>(database_);
    try {
        privilegeKeys_->ensureServerAdminKey();
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "PrivilegeKeyManager error: {}", e.what());
        std::cerr << "[AUTH] ERROR: " << e.what() << '\n' << std::flush;
    }

    // Each object in the "virtualServers" array becomes a virtual server. A non-object entry is
    // skipped with a warning, and a missing key or a non-array value adds none.
    if (config_.root().is_object()) {
        const auto it = config_.root().find("virtualServers");
        if (it != config_.root().end() && it->is_array()) {
            for (const auto& entry : *it) {
                if (!entry.is_object()) {
                    log(LogLevel::WARN, "Skipping a virtualServers entry that is not an object");
                    continue;
                }
                createVirtualServer(virtualServerFromJson(entry));
            }
        }
    }
    // If the config yielded no virtual server, one is built from the VirtualServerConfig defaults,
    // so the fallback of registerConnection always has a first virtual server.
    if (listVirtualServers().empty()) {
        VirtualServerConfig fallback;
        fallback.name = "Default Server";
        createVirtualServer(fallback);
    }
    {
        std::lock_guard lock(vsMutex_);
        uint32_t slots = 0;
        // Negative maxSlots count as zero: 32, -5 and 10 give 42.
        for (const auto& vs : virtualServers_) slots += static_cast<uint32_t>(std::max(0, vs->config().maxSlots));
        globalApi_.totalSlotsConfigured.exchange(slots);
    }

    // A voice server that fails to start fails init; the port is then read back from the voice
    // server, which matters when the configured port was 0.
    if (!udpVoice_.start(udpPort_)) {
        log(LogLevel::ERROR, "Failed to start UDP voice server on port {}", udpPort_);
        return false;
    }
    udpPort_ = udpVoice_.port();
    {
        std::lock_guard lock(vsMutex_);
        for (const auto& vs : virtualServers_) udpVoice_.registerServer(vs->id(), vs);
    }

    // The TCP listener is opened last, so no client is accepted before the database, the virtual
    // servers and voice are ready.
    if (!openListener()) return false;
    log(LogLevel::INFO, "Listening on TCP port {}, UDP port {}", tcpPort_, udpPort_);
    return true;
}

bool Server::openListener() {
    ListenError error = ListenError::None;
    // listenTcp reports its failing step through error; each step has its own fatal message.
    listenSocket_ = listenTcp(tcpPort_, error);
    switch (error) {
        case ListenError::Create: log(LogLevel::FATAL, "Failed to create listen socket"); return false;
        case ListenError::Bind: log(LogLevel::FATAL, "bind() failed on port {}", tcpPort_); return false;
        case ListenError::Listen: log(LogLevel::FATAL, "listen() failed"); return false;
        case ListenError::None: break;
    }
    // Port 0 lets the system pick one; reading it back makes the logs and the directory
    // registration use the real port.
    if (tcpPort_ == 0) tcpPort_ = localPort(listenSocket_.fd());
    // The completion port is created only after the listen socket succeeds; registerConnection and
    // the workers need it.
    completionPort_ = std::make_shared<CompletionPort>();
    if (!completionPort_->create()) {
        log(LogLevel::FATAL, "CreateIoCompletionPort failed");
        return false;
    }
    return true;
}

// Linear search under vsMutex_; the first match wins, and null means no virtual server has that
// id.
std::shared_ptr<VirtualServer> Server::findVirtualServer(uint16_t id) const {
    std::lock_guard lock(vsMutex_);
    for (const auto& vs : virtualServers_) {
        if (vs->id() == id) return vs;
    }
    return nullptr;
}

// Returns a copy of the shared pointers, so callers iterate without holding vsMutex_ and the
// virtual servers stay alive while they do.
std::vector<std::shared_ptr<VirtualServer>> Server::listVirtualServers() const {
    std::lock_guard lock(vsMutex_);
    return virtualServers_;
}

void Server::run() {
    // Set before any thread starts, so the accept and worker loops do not stop as soon as they
    // start.
    running_.store(true);
    {
        // Listeners of virtual servers created before the run get their accept threads now.
        std::lock_guard lock(vsMutex_);
        for (auto& [id, entry] : listeners_) {
            if (!entry.socket.valid() || entry.paused) continue;
            // Assigning to a std::thread that is still joinable calls std::terminate, so an old
            // accept thread is joined before it is replaced.
            if (entry.acceptThread.joinable()) entry.acceptThread.join();
            // id is copied by name because a C++17 lambda cannot capture a structured binding
            // directly.
            entry.acceptThread = std::thread([this, id = id, fd = entry.socket.fd()] { virtualServerAcceptLoop(id, fd); });
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // std::thread::hardware_concurrency returns 0 when unknown, so the floor of 2 applies: an
    // override of 0 on 8 cores gives 8 workers, and on an unknown machine gives 2.
    const unsigned count = workerCountOverride_ != 0 ? workerCountOverride_ : std::max(2u, hardware);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
    log(LogLevel::INFO, "Started {} worker threads", count);

    // Blocks on the calling thread until stop or an accept error that cannot be retried.
    acceptLoop();
    {
        // Closed under the same mutex stop takes for shutdown, so stop never acts on a descriptor
        // closed underneath it.
        std::lock_guard lock(listenMutex_);
        listenSocket_.close();
    }

    // A worker leaves only after it sees a wake-up while running_ is false, which stop's wakeAll
    // provides.
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    log(LogLevel::INFO, "Server run() finished");
}

void Server::acceptLoop() {
    // Kept outside the loop so the warning after it can name the errno that ended accepting.
    int lastError = 0;
    while (running_.load()) {
        std::string address;
        uint16_t port = 0;
        // acceptForTest_, when set, replaces the real accept call.
        Socket socket = acceptForTest_ ? acceptForTest_(listenSocket_.fd(), address, port)
                                       : acceptTcp(listenSocket_.fd(), address, port);
        if (!socket.valid()) {
            // errno is copied at once, before logging or other calls can overwrite it.
            lastError = errno;
            // Once stop has cleared running_, the failure that shutdown causes ends the loop
            // without a retry.
            if (running_.load() && acceptAgain(lastError)) continue;
            break;
        }
        log(LogLevel::INFO, "New connection from {}:{}", address, port);
        registerConnection(std::move(socket), address);
    }
    // Warns only when an error, not a stop, ended the loop.
    if (running_.load()) log(LogLevel::WARN, "accept() failed (errno={})", lastError);
}

void Server::registerConnection(Socket socket, const std::string& remoteAddress, std::shared_ptr<VirtualServer> vs) {
    // fetch_add gives each connection its own id, unique until the 32-bit counter wraps.
    const uint32_t id = nextConnectionId_.fetch_add(1);
    auto session = std::make_shared<ClientSession>(std::move(socket), id, remoteAddress);
    session->setServer(this);
    session->attachPort(completionPort_);

    // With no virtual server given, the connection joins the first one. If there is none it stays
    // unattached, and onReceiveReady then discards whatever it sends.
    if (!vs) {
        std::lock_guard lock(vsMutex_);
        if (!virtualServers_.empty()) vs = virtualServers_.front();
    }
    if (vs) {
        const bool admitted = vs->addClient(session);
        // Records only this virtual server's count, whereas closeConnection stores the sum over
        // all of them.
        globalApi_.currentUsers.exchange(vs->clientCount());
        if (!admitted) return;  // refused: the socket closes with the session
    }

    // The map owns the IoContext; the completion port gets only the raw pointer, which stays valid
    // while the map entry exists.
    auto context = std::make_unique<IoContext>();
    context->connectionId = id;
    context->session = session;
    IoContext* raw = context.get();
    // The descriptor is read before the context goes into the map, while this thread still has the
    // only access to it.
    const int fd = session->fd();
    {
        std::lock_guard lock(connectionsMutex_);
        connections_[id] = std::move(context);
    }
    // From here a worker may already own the context; only the map entry is touched on failure.
    if (!completionPort_->armReceive(fd, raw, true)) {
        std::lock_guard lock(connectionsMutex_);
        connections_.erase(id);
    }
}

void Server::workerLoop() {
    // Up to 64 events are taken per wait; more stay queued for the next turn.
    constexpr int kEventsPerTurn = 64;
    CompletionPort::Event events[kEventsPerTurn];
    bool stopping = false;
    while (!stopping) {
        const int count = completionPort_->waitMany(events, kEventsPerTurn);
        // Everything this turn sends to one client leaves in one write when the turn ends.
        OutputTurn turn;
        for (int i = 0; i < count; ++i) {
            const CompletionPort::Event& event = events[i];
            switch (event.kind) {
                case CompletionPort::Event::Kind::WakeUp:
                    // A wake-up while running is ignored, and one after stop still lets the rest
                    // of this batch finish before the worker leaves.
                    if (!running_.load()) stopping = true;
                    break;
                case CompletionPort::Event::Kind::Writable:
                    // Writable events carry the connection id, so a connection already erased is
                    // simply ignored.
                    if (auto session = connectionSession(event.key)) session->onWritable();
                    break;
                case CompletionPort::Event::Kind::Receive:
                    // Receive events carry the IoContext pointer that registerConnection or the
                    // previous re-arm passed in.
                    onReceiveReady(static_cast<IoContext*>(event.context));
                    break;
            }
        }
    }
}

// The returned shared pointer keeps the session alive through onWritable, even if closeConnection
// erases the entry meanwhile.
std::shared_ptr<ClientSession> Server::connectionSession(uint32_t connectionId) {
    std::lock_guard lock(connectionsMutex_);
    const auto it = connections_.find(connectionId);
    return it == connections_.end() ? nullptr : it->second->session;
}

void Server::onReceiveReady(IoContext* context) {
    ClientSession& session = *context->session;
    // Each readiness event reads once, at most one buffer's worth; remaining bytes wait for the
    // re-armed receive.
    const ssize_t n = ::recv(session.fd(), context->buffer, sizeof context->buffer, 0);
    if (n > 0) {
        // Bytes reach only a session that a live virtual server still holds.
        if (auto vs = session.virtualServer(); vs && vs->findClient(context->connectionId)) {
            session.onReceive(context->buffer, static_cast<size_t>(n));
        }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConnection(context);
        return;
    }
    // The receive is re-armed after every read; if that fails the connection is closed, because it
    // would never be read again.
    if (!completionPort_->armReceive(session.fd(), context, false)) closeConnection(context);
}

void Server::closeConnection(IoContext* context) {
    const uint32_t id = context->connectionId;
    // The descriptor is withdrawn from the completion port before the session disconnects, so no
    // new event is raised for this connection.
    completionPort_->forget(context->session->fd());
    context->session->disconnect("");
    {
        // The connection may sit in any virtual server, so it is removed from each, and the user
        // count is recounted over all of them.
        std::lock_guard lock(vsMutex_);
        uint32_t total = 0;
        for (const auto& vs : virtualServers_) {
            vs->removeClient(id);
            total += vs->clientCount();
        }
        globalApi_.currentUsers.exchange(total);
    }
    // Erasing destroys the IoContext, so no caller may use the context after this returns;
    // onReceiveReady returns at once.
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(id);
}

void Server::stop() {
    // exchange lets only the first call through; the second stop in main and the one in the
    // destructor return here.
    if (!running_.exchange(false)) return;
    log(LogLevel::INFO, "Server stopping...");
    // shutdown wakes the blocked accept; the descriptor closes once the accept loop has left it.
    {
        std::lock_guard lock(listenMutex_);
        if (listenSocket_.valid()) ::shutdown(listenSocket_.fd(), SHUT_RDWR);
    }
    // Wakes the workers blocked in waitMany, so each one sees running_ false and leaves.
    if (completionPort_) completionPort_->wakeAll();
    std::vector<std::pair<Socket, std::thread>> listeners;
    {
        std::lock_guard lock(vsMutex_);
        // The listener sockets and threads are moved out under the lock, so they are closed and
        // joined after vsMutex_ is released.
        for (auto& [id, entry] : listeners_) listeners.emplace_back(std::move(entry.socket), std::move(entry.acceptThread));
    }
    for (auto& [socket, thread] : listeners) closeListener(std::move(socket), std::move(thread));
    udpVoice_.stop();
    globalApi_.stop();
    log(LogLevel::INFO, "Server stopped");
}

}  // namespace Brimwell
