// Virtual-server hosting: creation with own listener and database, pause, resume, removal,
// and the "virtualServers" array of the configuration file.
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include "base/Files.h"
#include "base/Logger.h"
#include "db/SqliteDatabase.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"

namespace Brimwell {

namespace {

// bind and listen failures share one log text; `when` tells a resume apart from a creation.
Socket openVirtualServerListener(uint16_t id, uint16_t port, std::string_view when) {
    const std::string bindOrListen = fmt::format("VS {}: bind/listen on port {} failed{}", id, port, when);
    return openListener(port, LogLevel::ERROR,
                        {fmt::format("VS {}: socket() failed{}", id, when), bindOrListen, bindOrListen});
}

}  // namespace

// Linear search; the caller must hold vsMutex_, since the returned iterator is into
// virtualServers_.
std::vector<std::shared_ptr<VirtualServer>>::iterator Server::findLocked(uint16_t id) {
    return std::find_if(virtualServers_.begin(), virtualServers_.end(), [&](const auto& vs) { return vs->id() == id; });
}

// Either part may be absent: an invalid socket skips the shutdown and a thread that is not
// joinable skips the join. Callers release vsMutex_ before calling this.
void Server::closeListener(Socket socket, std::thread thread) {
    // shutdown wakes a blocked accept; the descriptor is closed only after its thread left it.
    if (socket.valid()) ::shutdown(socket.fd(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
    socket.close();
}

// Reserves the id in creating_, opens an own database when dbPath is set, builds and starts the
// virtual server, opens its listener when a port is set, and only then publishes it under
// vsMutex_. Returns false for an id already present or being created, a database failure or a
// listener failure.
bool Server::createVirtualServer(const VirtualServerConfig& config) {
    {
        std::lock_guard lock(vsMutex_);
        const bool exists = findLocked(config.id) != virtualServers_.end();
        if (exists || std::find(creating_.begin(), creating_.end(), config.id) != creating_.end()) {
            log(LogLevel::WARN, "VS {} already exists", config.id);
            return false;
        }
        creating_.push_back(config.id);  // a racing creation of the same id now fails above
    }
    // Drops the reservation on each failure path, so a later creation of the same id can try
    // again.
    const auto release = [&] {
        std::lock_guard lock(vsMutex_);
        creating_.erase(std::find(creating_.begin(), creating_.end(), config.id));
    };

    ListenerEntry entry;
    // An empty dbPath makes the virtual server share the server's database_ and privilegeKeys_.
    if (!config.dbPath.empty()) {
        try {
            auto own = std::make_shared<DB::SqliteDatabase>(config.dbPath);
            own->Open();
            entry.ownDatabase = std::move(own);
            entry.ownPrivilegeKeys = std::make_shared<PrivilegeKeyManager>(entry.ownDatabase);
        } catch (const std::exception& e) {
            log(LogLevel::ERROR, "VS {} DB init failed: {}", config.id, e.what());
            release();
            return false;
        }
    }
    auto vs = std::make_shared<VirtualServer>(config, entry.ownDatabase ? entry.ownDatabase : database_);
    if (vs->database()) vs->loadChannels();
    vs->setPrivilegeKeys(entry.ownPrivilegeKeys ? entry.ownPrivilegeKeys : privilegeKeys_);
    // Doors are told while the virtual server is still absent from virtualServers_ and before
    // start().
    for (const auto& slot : doors_) slot.second->virtualServerCreated(*vs);
    vs->start();
    log(LogLevel::INFO, "[VServer {}] Started: {}", config.id, config.name);

    // Port 0 means no listener of its own: the virtual server is reached only by other ways in.
    if (config.tcpPort != 0) {
        entry.socket = openVirtualServerListener(config.id, config.tcpPort, "");
        if (!entry.socket.valid()) {
            release();
            return false;
        }
        log(LogLevel::INFO, "VS {} listening on port {}", config.id, config.tcpPort);
    }
    {
        // Voice registration, the list entry, the end of the reservation and the listener entry
        // happen under one lock, so other threads see all of them or none.
        std::lock_guard lock(vsMutex_);
        udpVoice_.registerServer(config.id, vs);
        virtualServers_.push_back(vs);
        creating_.erase(std::find(creating_.begin(), creating_.end(), config.id));
        // An entry is stored even without a socket (port 0), so pause and resume find its paused
        // flag.
        ListenerEntry& stored = listeners_[config.id] = std::move(entry);
        // Accept threads run only while the server runs; run() starts those made before it.
        if (stored.socket.valid() && running_.load()) {
            stored.acceptThread =
                std::thread([this, id = config.id, fd = stored.socket.fd()] { virtualServerAcceptLoop(id, fd); });
        }
    }
    log(LogLevel::INFO, "VS {} '{}' created (port={}, maxSlots={})", config.id, config.name, config.tcpPort,
        config.maxSlots);
    return true;
}

// Ends when the server stops, when accept fails with an error acceptAgain rejects, or when the
// virtual server is gone or stopped.
void Server::virtualServerAcceptLoop(uint16_t id, int listenFd) {
    while (running_.load()) {
        std::string address;
        uint16_t port = 0;
        Socket socket = acceptTcp(listenFd, address, port);
        if (!socket.valid()) {
            if (running_.load() && acceptAgain(errno)) continue;
            return;
        }
        const auto vs = findVirtualServer(id);
        // Checked after each accept: a connection taken while the virtual server was being paused
        // or removed is not registered.
        if (!vs || !vs->running() || !running_.load()) return;
        log(LogLevel::INFO, "VS {} new connection from {}", id, address);
        registerGuarded(std::move(socket), address, vs);
    }
}

// Under the lock the virtual server leaves the list, the voice relay and the listener table;
// closing the listener and stopping it happen after the lock is released. Unknown id gives false.
bool Server::removeVirtualServer(uint16_t id) {
    std::shared_ptr<VirtualServer> vs;
    Socket socket;
    std::thread thread;
    {
        std::lock_guard lock(vsMutex_);
        const auto it = findLocked(id);
        if (it == virtualServers_.end()) return false;
        vs = *it;
        virtualServers_.erase(it);
        udpVoice_.unregisterServer(id);
        if (const auto entry = listeners_.find(id); entry != listeners_.end()) {
            socket = std::move(entry->second.socket);
            thread = std::move(entry->second.acceptThread);
            listeners_.erase(entry);
        }
    }
    closeListener(std::move(socket), std::move(thread));
    vs->stop();
    log(LogLevel::INFO, "VS {} removed", id);
    return true;
}

// Unlike removal, the virtual server stays listed; only its listener goes and the entry is marked
// paused. A second pause returns true and does nothing more. operator[] makes an entry when none
// exists.
bool Server::pauseVirtualServer(uint16_t id) {
    std::shared_ptr<VirtualServer> vs;
    Socket socket;
    std::thread thread;
    {
        std::lock_guard lock(vsMutex_);
        const auto it = findLocked(id);
        if (it == virtualServers_.end()) return false;
        vs = *it;
        ListenerEntry& entry = listeners_[id];
        if (entry.paused) return true;
        socket = std::move(entry.socket);
        thread = std::move(entry.acceptThread);
        entry.paused = true;
    }
    closeListener(std::move(socket), std::move(thread));
    vs->stop();
    log(LogLevel::INFO, "VS {} paused", id);
    return true;
}

// Unknown id gives false; an entry that exists and is not paused gives true with nothing done. A
// missing entry is treated as paused.
bool Server::resumeVirtualServer(uint16_t id) {
    const auto vs = findVirtualServer(id);
    if (!vs) return false;
    {
        std::lock_guard lock(vsMutex_);
        const auto entry = listeners_.find(id);
        if (entry != listeners_.end() && !entry->second.paused) return true;
    }
    vs->start();
    log(LogLevel::INFO, "[VServer {}] Started: {}", id, vs->config().name);
    Socket socket;
    const uint16_t port = vs->config().tcpPort;
    if (port != 0) {
        socket = openVirtualServerListener(id, port, " on resume");
        // A listener that cannot be reopened returns false with the entry still marked paused,
        // although start() has already run.
        if (!socket.valid()) return false;
    }
    {
        std::lock_guard lock(vsMutex_);
        ListenerEntry& entry = listeners_[id];
        entry.socket = std::move(socket);
        entry.paused = false;
        // As in creation, the accept thread starts only while the server runs; run() starts those
        // made before it.
        if (entry.socket.valid() && running_.load()) {
            entry.acceptThread = std::thread([this, id, fd = entry.socket.fd()] { virtualServerAcceptLoop(id, fd); });
        }
    }
    log(LogLevel::INFO, "VS {} resumed on port {}", id, port);
    return true;
}

// Rewrites only the "virtualServers" key of the configuration file and keeps every other key read
// from it. No configured path means nothing is saved; a missing file yields a new one.
void Server::saveVServersToConfig() {
    if (configPath_.empty()) return;
    nlohmann::json root;
    bool parsed = false;
    {
        std::ifstream in(configPath_, std::ios::binary);
        if (in.is_open()) {
            try {
                root = nlohmann::json::parse(in);
                parsed = true;
            } catch (const std::exception&) {}
        }
    }
    // The second open tells an unparsable file, which is left alone, from a missing one, which is
    // created.
    if (!parsed && std::ifstream(configPath_).is_open()) {
        // Never replace an operator's file that does not parse with a rewritten one.
        log(LogLevel::WARN, "saveVServersToConfig: {} does not parse; not rewritten", configPath_);
        return;
    }
    // A file whose top value parses but is not an object is replaced by an object holding only the
    // list.
    if (!root.is_object()) root = nlohmann::json::object();
    nlohmann::json list = nlohmann::json::array();
    {
        std::lock_guard lock(vsMutex_);
        for (const auto& vs : virtualServers_) {
            const VirtualServerConfig& c = vs->config();
            nlohmann::json entry = {{"id", c.id},
                                    {"name", c.name},
                                    {"maxSlots", c.maxSlots},
                                    {"serverKey", c.serverKey},
                                    {"serverPassword", c.serverPassword},
                                    {"welcomeMessage", c.welcomeMessage}};
            // tcpPort and dbPath are written only when set, so port 0 and an empty path leave the
            // keys out.
            if (c.tcpPort != 0) entry["tcpPort"] = c.tcpPort;
            if (!c.dbPath.empty()) entry["dbPath"] = c.dbPath;
            list.push_back(std::move(entry));
        }
    }
    root["virtualServers"] = std::move(list);
    // Texts set through a door need not be UTF-8; their stray bytes are written as U+FFFD
    // rather than the dump throwing. Never truncated in place: a crash or a full disk leaves
    // the old file or the new one, whole.
    const std::string text = root.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    if (!replaceFileAtomically(configPath_, text))
        log(LogLevel::WARN, "saveVServersToConfig: failed to write {}", configPath_);
}

}  // namespace Brimwell
