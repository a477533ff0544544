/*
 * Runs the network core of the program. init reads the configuration and brings up the database,
 * the admin key, the virtual servers, the voice relay, the doors and the main listener in a fixed
 * order. run then starts the per-virtual-server accept threads, the completion-port workers and a
 * timer thread, and accepts on the main listener until stop. Each accepted socket becomes a
 * ClientSession held by an IoContext in connections_ from registerConnection until closeConnection
 * erases it. Login bookkeeping (under loginMutex_), the registry (vsMutex_) and the connection map
 * (connectionsMutex_) each have their own lock, and disconnects, joins and last releases happen
 * after the lock is dropped.
 */
#include "server/Server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "base/Logger.h"
#include "base/SecureRandom.h"
#include "db/SqliteDatabase.h"
#include "server/ClientSession.h"
#include "server/SocketTransport.h"

namespace Brimwell {

namespace {

// Missing members and text members of the wrong type fall back to the defaults here, so a partial
// entry still yields a usable config; numbers go through Config::toInt32 with their fallback.
VirtualServerConfig virtualServerFromJson(const nlohmann::json& entry) {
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
    config.id = static_cast<uint16_t>(number("id", 1));
    config.name = text("name", "Brimwell");
    config.serverKey = text("serverKey", "");
    config.serverPassword = text("serverPassword", "");
    config.welcomeMessage = text("welcomeMessage", "Welcome!");
    config.tcpPort = static_cast<uint16_t>(number("tcpPort", 0));
    config.dbPath = text("dbPath", "");
    config.maxSlots = number("maxSlots", 32);
    return config;
}

// Each value is clamped to at least 1, so a zero or negative entry cannot switch a limit off.
UploadLimits uploadLimits(const Config& config) {
    UploadLimits limits;
    const auto positive = [&](const char* key, uint64_t fallback) {
        return static_cast<uint64_t>(std::max(config.getInt(key, static_cast<int32_t>(fallback)), 1));
    };
    limits.bytesPerMinute = positive("server.files.uploadBytesPerMinute", limits.bytesPerMinute);
    // The total is configured in MiB and stored in bytes: an entry of 0 is raised to 1 and becomes
    // 1 << 20 = 1048576 bytes.
    limits.maxTotalBytes = positive("server.files.maxTotalMiB", limits.maxTotalBytes >> 20) << 20;
    return limits;
}

// The serverKey of a generated default configuration, never a fixed well-known one.
std::string randomServerKey() { return secureRandomHex(32); }

}  // namespace

// A client that reset before accept or a signal: accept again at once. Out of descriptors or
// memory: say so, give the system a moment, and keep serving. Anything else ends the loop.
bool acceptAgain(int error) {
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return true;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        log(LogLevel::WARN, "accept() failed (errno={})", error);
        // The 50 ms pause keeps a loop that is short of descriptors from spinning on accept while
        // none are free.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }
    return false;
}

Server::Server(ServerOptions options) : options_(std::move(options)), udpVoice_(options_.clock) {}

// stop() comes first so the accept loops, workers and timer are woken before anything they use is
// torn down.
Server::~Server() {
    stop();
    // Doors go first, newest step first: each may still use the relay and the registry.
    while (!doors_.empty()) doors_.pop_back();
    udpVoice_.stop();
    {
        std::lock_guard lock(vsMutex_);
        listeners_.clear();
        virtualServers_.clear();
    }
    // joinable() covers the case where run() was never reached; after a normal run() the workers
    // have already been joined and cleared.
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    if (timer_.joinable()) timer_.join();
    connections_.clear();
    // The database is released last, after every component that could still hold or use it has
    // gone.
    database_.reset();
}

void Server::addDoor(DoorStep step, std::unique_ptr<Door> door) {
    // upper_bound places the new door after every door of the same step, so doors of one step keep
    // the order they were added in and the destructor's pop_back destroys the last-added first.
    const auto after = std::upper_bound(doors_.begin(), doors_.end(), step,
                                        [](DoorStep s, const auto& entry) { return s < entry.first; });
    doors_.emplace(after, step, std::move(door));
}

void Server::startDoors(DoorStep step) {
    for (const auto& [at, door] : doors_) {
        if (at == step) door->start(*this);
    }
}

// Called with vsMutex_ held from closeConnection, so a door's clientCountChanged must not call
// back into the registry.
void Server::clientCountChanged(uint32_t total) {
    for (const auto& entry : doors_) entry.second->clientCountChanged(total);
}

// The start-up sequence, one step per line, on the main thread before any client connects.
// A false result ends the program; the destructor releases whatever was started before it.
bool Server::init(const std::string& configPath) {
    configPath_ = configPath;                                                               // 1
    if (!loadConfigOrGenerateDefault(config_, configPath_, randomServerKey)) return false;  // 2
    const std::string logFile = config_.getString("server.logFile", "brimwell.log");        // 3
    const std::string logLevel = config_.getString("server.logLevel", "info");
    tcpPort_ = config_.getPort("server.tcpPort", 9987);
    udpPort_ = config_.getPort("server.udpPort", 9988);
    limits_ = ClientLimits::fromConfig(config_);
    // Replaces the default budget built with the object by one using the configured rate and the
    // shared clock.
    authFailures_ = std::make_shared<FailureBudget>(limits_.authFailuresPerMinute, options_.clock);
    fileStore_.setLimits(uploadLimits(config_), options_.clock);
    udpVoice_.setBudget(limits_.voicePerSecond, limits_.voiceBurst);
    // Settings are read before the logger exists; logging to the configured file starts only from
    // here.
    Logger::instance().init(logFile, parseLogLevel(logLevel));  // 4
    log(LogLevel::INFO, "Brimwell Server starting up");
    if (!openDatabase()) return false;                               // 5
    bootstrapServerAdminKey();                                       // 6
    createConfiguredVirtualServers();                                // 7
    // The fallback server is created only when no configured entry produced one, so a server
    // always has a first virtual server to admit to if creation succeeds.
    if (listVirtualServers().empty()) createDefaultVirtualServer();  // 8
    publishConfiguredSlots();                                        // 9
    startDoors(DoorStep::BotApi);                                    // 10
    startDoors(DoorStep::WebPanel);                                  // 11-13
    // startVoice replaces udpPort_ with the bound port, so the log line below reports the real
    // port even when 0 was configured.
    if (!startVoice()) return false;                                 // 14
    startDoors(DoorStep::Plugins);                                   // 15
    if (!openListener()) return false;                               // 16
    log(LogLevel::INFO, "Listening on TCP port {}, UDP port {}", tcpPort_, udpPort_);
    // The web client door starts only after the main listener is open, just before the directory
    // listing.
    startDoors(DoorStep::WebClient);
    startDoors(DoorStep::Directory);  // 17
    return true;                      // 18
}

bool Server::openDatabase() {
    const std::string dbPath = config_.getString("server.dbPath", "./data/server.db");
    std::cout << "[DB] Database path: " << dbPath << '\n' << std::flush;
    try {
        // database_ is set only after Open and DebugCheck succeed; a throwing database is
        // destroyed here and database_ stays null.
        auto database = std::make_shared<DB::SqliteDatabase>(dbPath);
        database->Open();
        database->DebugCheck();
        database_ = std::move(database);
        return true;
    } catch (const std::exception& e) {
        log(LogLevel::FATAL, "Database initialization failed: {}", e.what());
        std::cerr << "[DB] FATAL: " << e.what() << '\n' << std::flush;
        return false;
    }
}

// A failed bootstrap leaves the server without a fresh admin key but otherwise usable.
void Server::bootstrapServerAdminKey() {
    // privilegeKeys_ is kept even when ensureServerAdminKey throws, so later steps always find a
    // manager.
    privilegeKeys_ = std::make_shared<PrivilegeKeyManager>(database_);
    try {
        privilegeKeys_->ensureServerAdminKey();
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "PrivilegeKeyManager error: {}", e.what());
        std::cerr << "[AUTH] ERROR: " << e.what() << '\n' << std::flush;
    }
}

// Entries that cannot be created are logged by createVirtualServer and skipped.
void Server::createConfiguredVirtualServers() {
    // A root that is not an object, a missing key or a non-array value all mean no configured
    // servers; step 8 then creates the default.
    if (!config_.root().is_object()) return;
    const auto it = config_.root().find("virtualServers");
    if (it == config_.root().end() || !it->is_array()) return;
    for (const auto& entry : *it) {
        if (!entry.is_object()) {
            log(LogLevel::WARN, "Skipping a virtualServers entry that is not an object");
            continue;
        }
        createVirtualServer(virtualServerFromJson(entry));
    }
}

void Server::createDefaultVirtualServer() {
    VirtualServerConfig fallback;
    fallback.name = "Default Server";
    fallback.maxSlots = 32;
    createVirtualServer(fallback);
}

void Server::publishConfiguredSlots() {
    std::lock_guard lock(vsMutex_);
    uint32_t slots = 0;
    // Negative maxSlots count as 0: servers with 32, -5 and 10 slots publish 42.
    for (const auto& vs : virtualServers_) slots += static_cast<uint32_t>(std::max(0, vs->config().maxSlots));
    configuredSlots_ = slots;
}

bool Server::startVoice() {
    // The buffer never goes below 65536 bytes: a configured 1000 becomes 65536.
    const int receiveBuffer =
        std::max(config_.getInt("server.voice.receiveBufferBytes", UdpVoiceServer::kDefaultReceiveBufferBytes), 65536);
    if (!udpVoice_.start(udpPort_, receiveBuffer)) {
        log(LogLevel::ERROR, "Failed to start UDP voice server on port {}", udpPort_);
        return false;
    }
    udpPort_ = udpVoice_.port();
    std::lock_guard lock(vsMutex_);
    // Only the virtual servers existing at this point are registered with the relay here.
    for (const auto& vs : virtualServers_) udpVoice_.registerServer(vs->id(), vs);
    return true;
}

bool Server::openListener() {
    listenSocket_ = Brimwell::openListener(
        tcpPort_, LogLevel::FATAL,
        {"Failed to create listen socket", fmt::format("bind() failed on port {}", tcpPort_), "listen() failed"});
    if (!listenSocket_.valid()) return false;
    // The completion port is created only after the listener is open; a failed create leaves the
    // listener for the destructor to close.
    completionPort_ = std::make_shared<CompletionPort>();
    if (!completionPort_->create()) {
        log(LogLevel::FATAL, "CreateIoCompletionPort failed");
        return false;
    }
    return true;
}

std::shared_ptr<VirtualServer> Server::findVirtualServer(uint16_t id) const {
    std::lock_guard lock(vsMutex_);
    for (const auto& vs : virtualServers_) {
        // The shared_ptr returned keeps the virtual server alive for the caller even if it is
        // removed from the registry meanwhile.
        if (vs->id() == id) return vs;
    }
    return nullptr;
}

uint32_t Server::totalClientCount() const {
    std::lock_guard lock(vsMutex_);
    return totalClientCountLocked();
}

uint32_t Server::totalClientCountLocked() const {
    uint32_t total = 0;
    for (const auto& vs : virtualServers_) total += vs->clientCount();
    return total;
}

std::vector<std::shared_ptr<VirtualServer>> Server::listVirtualServers() const {
    std::lock_guard lock(vsMutex_);
    // Returns a copy of the registry, so the caller may iterate without holding vsMutex_.
    return virtualServers_;
}

std::shared_ptr<VirtualServer> Server::firstVirtualServer() const {
    std::lock_guard lock(vsMutex_);
    return virtualServers_.empty() ? nullptr : virtualServers_.front();
}

void Server::forEachVirtualServer(const std::function<void(const std::shared_ptr<VirtualServer>&)>& visit) const {
    std::lock_guard lock(vsMutex_);
    // vsMutex_ is not recursive: a visit that called back into the registry would deadlock.
    for (const auto& vs : virtualServers_) visit(vs);
}

void Server::run() {
    // Set before the pending-stop check: stop() acts only when running_ is true, so an earlier
    // request that found it false now takes full effect.
    running_.store(true);
    // A stop requested before the run (a signal or the console's quit during start-up) still ends it.
    if (stopRequested_.load()) stop();
    {
        // Listeners of virtual servers created before the run get their accept threads now.
        std::lock_guard lock(vsMutex_);
        for (auto& [id, entry] : listeners_) {
            if (!entry.socket.valid() || entry.paused) continue;
            // Assigning to a std::thread that is still joinable would call std::terminate, so any
            // earlier accept thread is joined first.
            if (entry.acceptThread.joinable()) entry.acceptThread.join();
            entry.acceptThread =
                std::thread([this, id = id, fd = entry.socket.fd()] { virtualServerAcceptLoop(id, fd); });
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0; at least two workers run regardless, and an 8-core
    // machine gets 8.
    const unsigned count = std::max(2u, hardware);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { workerLoop(); });
    log(LogLevel::INFO, "Started {} worker threads", count);
    timer_ = std::thread([this] { timerLoop(); });

    // Blocks the main thread until stop() shuts the listener down or accept fails for good.
    acceptLoop();
    {
        std::lock_guard lock(listenMutex_);
        listenSocket_.close();
    }

    // The workers end on the wake-ups stop() posted, and the timer on its notify; both joins wait
    // for that.
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    timer_.join();
    // Every worker has ended, so this stores the count of every message a client sent.
    forEachVirtualServer([](const std::shared_ptr<VirtualServer>& vs) { vs->flushMessageCounts(); });
    log(LogLevel::INFO, "Server run() finished");
}

void Server::acceptLoop() {
    int lastError = 0;
    while (running_.load()) {
        std::string address;
        uint16_t port = 0;
        Socket socket = acceptTcp(listenSocket_.fd(), address, port);
        if (!socket.valid()) {
            // errno is read at once, before any other call can overwrite it.
            lastError = errno;
            if (running_.load() && acceptAgain(lastError)) continue;
            break;
        }
        log(LogLevel::INFO, "New connection from {}:{}", address, port);
        registerGuarded(std::move(socket), address);
    }
    // Only an unrecoverable accept error while still running is worth a warning; an exit caused by
    // stop() stays quiet.
    if (running_.load()) log(LogLevel::WARN, "accept() failed (errno={})", lastError);
}

void Server::registerConnection(std::shared_ptr<SocketTransport> transport, std::shared_ptr<VirtualServer> vs) {
    // Ids come from an atomic counter starting at 1, so concurrent accept threads never hand out
    // the same id.
    const uint32_t id = nextConnectionId_.fetch_add(1);
    transport->attachPort(completionPort_, id);
    auto session = std::make_shared<ClientSession>(transport, id);
    session->setServer(this);
    if (!admitPending(*session)) return;  // the socket closes with the session

    // A connection from the main listener has no target yet and goes to the registry's first
    // virtual server, if any.
    if (!vs) {
        std::lock_guard lock(vsMutex_);
        if (!virtualServers_.empty()) vs = virtualServers_.front();
    }
    // With no virtual server at all the session is still registered, but onReceiveReady passes it
    // no bytes because no live virtual server holds it.
    if (vs) {
        const bool admitted = vs->addClient(session);
        // The total, as after a disconnect: the admitting server's own count would report a
        // secondary's users as the main listing's.
        clientCountChanged(totalClientCount());
        if (!admitted) {
            // Releases the address's pending-login slot taken by admitPending before the session
            // is dropped.
            loginFinished(*session);
            return;  // refused: the socket closes with the session
        }
    }

    auto context = std::make_unique<IoContext>();
    context->connectionId = id;
    context->session = session;
    context->transport = transport;
    // The raw pointer is taken before ownership moves into the map; the completion port carries it
    // back with each receive event.
    IoContext* raw = context.get();
    const int fd = transport->fd();
    {
        std::lock_guard lock(connectionsMutex_);
        connections_[id] = std::move(context);
    }
    // From here a worker may already own the context; only the map entry is touched on failure.
    if (!completionPort_->armReceive(fd, raw, true)) {
        loginFinished(*session);
        std::lock_guard lock(connectionsMutex_);
        // Erasing the entry destroys the IoContext and drops its references to the session and
        // transport.
        connections_.erase(id);
    }
}

// What goes wrong with one connection costs that connection, never the accept loop.
void Server::registerGuarded(Socket socket, const std::string& remoteAddress, std::shared_ptr<VirtualServer> vs) {
    try {
        registerConnection(std::make_shared<SocketTransport>(std::move(socket), remoteAddress), std::move(vs));
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "Connection from {} dropped: {}", remoteAddress, e.what());
    }
}

bool Server::admitPending(ClientSession& session) {
    const std::string& address = session.remoteAddress();
    {
        std::lock_guard lock(loginMutex_);
        // The first connection from an address creates its count at 0; with a limit of 3, a fourth
        // connection from that address while three are still logging in is refused.
        uint32_t& pending = pendingByAddress_[address];
        if (pending < limits_.maxPendingPerAddress) {
            ++pending;
            session.setLoginPending();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits_.loginTimeoutSeconds);
            loginDeadlines_.emplace_back(deadline, session.weak_from_this());
            // Deadlines share one timeout and are appended in order, so the front expires first;
            // the timer needs waking only when the deque was empty, otherwise it already waits for
            // an earlier deadline.
            if (loginDeadlines_.size() == 1) loginWake_.notify_one();
            return true;
        }
    }
    log(LogLevel::WARN, "Closing connection {} from {}: {} connections not logged in yet", session.clientId(), address,
        limits_.maxPendingPerAddress);
    return false;
}

void Server::loginFinished(ClientSession& session) {
    // clearLoginPending reports whether the session was still counted, which makes repeated calls
    // do nothing.
    if (!session.clearLoginPending()) return;
    std::lock_guard lock(loginMutex_);
    const auto it = pendingByAddress_.find(session.remoteAddress());
    // Two pending connections from one address go 2, 1, then the entry is erased, so the map holds
    // only addresses with something pending.
    if (it != pendingByAddress_.end() && --it->second == 0) pendingByAddress_.erase(it);
}

void Server::timerLoop() {
    using std::chrono::steady_clock;
    constexpr auto kSweepInterval = std::chrono::seconds(1);
    std::vector<std::shared_ptr<ClientSession>> expired;
    auto nextSweep = steady_clock::now() + kSweepInterval;
    std::unique_lock lock(loginMutex_);
    while (running_.load()) {
        auto now = steady_clock::now();
        if (now >= nextSweep) {
            // sweepUnfinishedFrames takes connectionsMutex_ and disconnects sessions; loginMutex_
            // is a leaf lock, so it is released around that call.
            lock.unlock();
            sweepUnfinishedFrames();
            lock.lock();
            now = steady_clock::now();
            nextSweep = now + kSweepInterval;
        }
        if (loginDeadlines_.empty() || loginDeadlines_.front().first > now) {
            const auto wakeAt =
                loginDeadlines_.empty() ? nextSweep : std::min(nextSweep, loginDeadlines_.front().first);
            // Sleeps until the earlier of the next sweep and the front deadline; admitPending and
            // stop() may wake it sooner, and the loop then rechecks running_.
            loginWake_.wait_until(lock, wakeAt);
            continue;
        }
        while (!loginDeadlines_.empty() && loginDeadlines_.front().first <= now) {
            // A session already destroyed is skipped; its deadline is simply discarded.
            if (auto session = loginDeadlines_.front().second.lock()) expired.push_back(std::move(session));
            loginDeadlines_.pop_front();
        }
        lock.unlock();
        for (const auto& session : expired) {
            const SessionState state = session->state();
            // Sessions that logged in or already closed are left alone; only those still on their
            // way are cut off.
            if (state != SessionState::Authenticated && state != SessionState::Closed)
                session->disconnect("Login timeout");
        }
        expired.clear();  // the last reference may close the socket: never under the lock
        lock.lock();
    }
}

void Server::unfinishedFrameBytesChanged(int64_t delta) {
    if (delta == 0) return;
    // fetch_add returns the old value, so total is the value after this change: with a limit of 64
    // MiB, 63 MiB plus 2 MiB gives 65 MiB and triggers shedding.
    const int64_t total = unfinishedFrameBytes_.fetch_add(delta, std::memory_order_relaxed) + delta;
    // Only growth can cross the limit, so shrinking never sheds.
    if (delta > 0 && total > static_cast<int64_t>(limits_.maxUnfinishedFrameBytes)) shedUnfinishedFrames();
}

void Server::shedUnfinishedFrames() {
    const auto limit = static_cast<int64_t>(limits_.maxUnfinishedFrameBytes);
    std::vector<std::pair<std::shared_ptr<ClientSession>, int64_t>> shed;
    {
        // One shedder at a time, so two receivers over the limit together close one connection.
        std::lock_guard lock(connectionsMutex_);
        // Takes the largest counted frame, uncounts it and repeats: with a limit of 100 and
        // sessions holding 50, 40 and 40 (total 130), only the 50-byte one is shed, leaving 80.
        while (unfinishedFrameBytes_.load(std::memory_order_relaxed) > limit) {
            ClientSession* largest = nullptr;
            for (const auto& entry : connections_) {
                ClientSession& session = *entry.second->session;
                if (largest == nullptr || session.countedUnfinishedBytes() > largest->countedUnfinishedBytes())
                    largest = &session;
            }
            // Stops when no session holds counted bytes, so the loop ends even if the total stays
            // above the limit.
            if (largest == nullptr || largest->countedUnfinishedBytes() <= 0) break;
            // Uncounted now, so the frame of a connection that is closing anyway (this one or
            // another) cannot make a second one close; its memory goes with its last receive.
            const int64_t bytes = largest->takeCountedUnfinished();
            unfinishedFrameBytes_.fetch_sub(bytes, std::memory_order_relaxed);
            shed.emplace_back(largest->shared_from_this(), bytes);
        }
    }
    // Disconnects happen after connectionsMutex_ is released; a session that closed meanwhile is
    // skipped.
    for (const auto& [session, bytes] : shed) {
        if (session->closed()) continue;
        log(LogLevel::WARN,
            "Client {}: unfinished frames of all clients pass {} MiB, {} bytes of them its own \xE2\x80\x93 "
            "disconnecting",
            session->clientId(), limit >> 20, bytes);
        session->disconnect("Unfinished data limit");
    }
}

void Server::sweepUnfinishedFrames() {
    // The clock gives nanoseconds, so the deadline in seconds is scaled to match.
    const int64_t deadline = static_cast<int64_t>(limits_.frameDeadlineSeconds) * 1'000'000'000;
    const int64_t now = options_.clock();
    std::vector<std::shared_ptr<ClientSession>> late;
    {
        std::lock_guard lock(connectionsMutex_);
        for (const auto& entry : connections_) {
            const std::shared_ptr<ClientSession>& session = entry.second->session;
            const int64_t since = session->unfinishedSince();
            // unfinishedSince of 0 means no unfinished frame; with a 30 s deadline, a frame begun
            // at 10e9 ns is late at 41e9 ns, 31e9 ns later.
            if (since != 0 && now - since >= deadline && !session->closed()) late.push_back(session);
        }
    }
    for (const auto& session : late) {
        log(LogLevel::WARN, "Client {}: frame unfinished after {} s \xE2\x80\x93 disconnecting", session->clientId(),
            limits_.frameDeadlineSeconds);
        session->disconnect("Frame timeout");
    }
}

void Server::workerLoop() {
    constexpr int kEventsPerTurn = 64;
    CompletionPort::Event events[kEventsPerTurn];
    // Each worker reads into its own stack buffer, so receives on different workers never share
    // memory.
    uint8_t buffer[kReceiveChunk];
    bool stopping = false;
    while (!stopping) {
        const int count = completionPort_->waitMany(events, kEventsPerTurn);
        // Everything this turn sends to one client leaves in one write when the turn ends.
        OutputTurn turn;
        for (int i = 0; i < count; ++i) {
            const CompletionPort::Event& event = events[i];
            try {
                switch (event.kind) {
                    case CompletionPort::Event::Kind::WakeUp:
                        // A wake-up ends the worker only once running_ is false; the rest of this
                        // turn's events are still served before the loop condition is checked.
                        if (!running_.load()) stopping = true;
                        break;
                    case CompletionPort::Event::Kind::Writable:
                        // The transport is looked up by key; a connection already closed yields
                        // null and the event is ignored.
                        if (auto transport = connection(event.key).second) transport->onWritable();
                        break;
                    case CompletionPort::Event::Kind::Receive:
                        onReceiveReady(static_cast<IoContext*>(event.context), buffer);
                        break;
                }
            } catch (const std::exception& e) {
                // An exception from one event ends only that event's connection; the other events
                // of the turn continue.
                failConnection(event, e.what());
            }
        }
    }
}

// A completion that threw ends its own connection; the worker serves on.
void Server::failConnection(const CompletionPort::Event& event, const char* what) {
    // Receive events carry their IoContext; the others carry only the connection id as their key.
    const uint32_t id = event.kind == CompletionPort::Event::Kind::Receive
                            ? static_cast<IoContext*>(event.context)->connectionId
                            : event.key;
    log(LogLevel::ERROR, "Client {}: connection error: {}", id, what);
    std::shared_ptr<ClientSession> session = connection(id).first;
    // The connection is already gone from the map, so there is nothing left to close.
    if (!session) return;
    session->disconnect("Internal error");
    if (event.kind != CompletionPort::Event::Kind::Receive) return;  // the receive side closes it
    // An exception leaving this catch handler would end the worker thread's function and call
    // std::terminate, so the close is guarded separately.
    try {
        closeConnection(static_cast<IoContext*>(event.context));
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "Client {}: close failed: {}", id, e.what());
    }
}

size_t Server::connectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    return connections_.size();
}

std::pair<std::shared_ptr<ClientSession>, std::shared_ptr<SocketTransport>> Server::connection(uint32_t connectionId) {
    std::lock_guard lock(connectionsMutex_);
    const auto it = connections_.find(connectionId);
    if (it == connections_.end()) return {};
    // The shared_ptrs are copied out under the lock, so the caller may use them after the entry is
    // erased.
    return {it->second->session, it->second->transport};
}

void Server::onReceiveReady(IoContext* context, uint8_t (&buffer)[kReceiveChunk]) {
    ClientSession& session = *context->session;
    SocketTransport& transport = *context->transport;
    const ssize_t n = ::recv(transport.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
        // Bytes reach only a session that a live virtual server still holds.
        if (auto vs = session.virtualServer(); vs && vs->findClient(context->connectionId)) {
            transport.received(session, buffer, static_cast<size_t>(n));
        }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConnection(context);
        return;
    }
    if (!completionPort_->armReceive(transport.fd(), context, false)) closeConnection(context);
}

void Server::closeConnection(IoContext* context) {
    const uint32_t id = context->connectionId;
    // The descriptor leaves the completion port first, so no further events arrive for a context
    // about to be freed.
    completionPort_->forget(context->transport->fd());
    context->session->disconnect("");
    context->session->receiveEnded();
    loginFinished(*context->session);
    {
        std::lock_guard lock(vsMutex_);
        // The connection id is removed from every virtual server, since the context does not
        // record which one holds it.
        for (const auto& vs : virtualServers_) vs->removeClient(id);
        // The Locked variant is used because vsMutex_ is already held and is not recursive.
        clientCountChanged(totalClientCountLocked());
    }
    udpVoice_.forgetClient(id);
    std::lock_guard lock(connectionsMutex_);
    // Erasing destroys the IoContext `context` points to; nothing may use it after this line.
    connections_.erase(id);
}

void Server::stop() {
    // Recorded before the exchange so that a stop arriving before run() is seen when run() starts.
    stopRequested_.store(true);
    // exchange lets only the first caller that finds running_ true go on; later calls return at
    // once.
    if (!running_.exchange(false)) return;
    log(LogLevel::INFO, "Server stopping...");
    // shutdown wakes the blocked accept; the descriptor closes once the accept loop has left it.
    {
        std::lock_guard lock(listenMutex_);
        if (listenSocket_.valid()) ::shutdown(listenSocket_.fd(), SHUT_RDWR);
    }
    if (completionPort_) completionPort_->wakeAll();
    {
        // Notifying under loginMutex_ means the timer cannot miss it between checking running_ and
        // starting to wait.
        std::lock_guard lock(loginMutex_);
        loginWake_.notify_all();
    }
    std::vector<std::pair<Socket, std::thread>> listeners;
    {
        std::lock_guard lock(vsMutex_);
        for (auto& [id, entry] : listeners_)
            listeners.emplace_back(std::move(entry.socket), std::move(entry.acceptThread));
    }
    // The listeners are moved out under vsMutex_ and joined outside it, so the registry stays
    // usable while each accept thread finishes.
    for (auto& [socket, thread] : listeners) closeListener(std::move(socket), std::move(thread));
    udpVoice_.stop();
    // Doors are stopped here in step order; the destructor later destroys them in reverse.
    for (const auto& entry : doors_) entry.second->stop();
    log(LogLevel::INFO, "Server stopped");
}

}  // namespace Brimwell
