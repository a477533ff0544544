// Server: the one object owning every long-lived component: configuration, the registry of
// virtual servers, the main listener, the epoll completion port and its workers.
// init/run on the main thread; stop from any thread (acts once); destroyed by the entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access/PrivilegeKeyManager.h"
#include "base/Config.h"
#include "base/FailureBudget.h"
#include "base/TokenBucket.h"
#include "db/IDatabase.h"
#include "platform/CompletionPort.h"
#include "platform/Socket.h"
#include "server/ClientLimits.h"
#include "server/Door.h"
#include "voice/UdpVoiceServer.h"
#include "vserver/FileStore.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

class ClientSession;
class SocketTransport;

// Whether an accept loop should try again after accept failed with `error` (logs shortages).
bool acceptAgain(int error);

// What a Server is built with besides its configuration file.
struct ServerOptions {
    // Relative paths start at the working directory.
    std::string pluginDirectory = "plugins";
    // Monotonic nanoseconds for the rate limits of sessions and the voice relay.
    MonotonicClock clock = monotonicNanos;
};

class Server {
public:
    explicit Server(ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before init: `door` opens at `step` and is stopped and destroyed with the server.
    void addDoor(DoorStep step, std::unique_ptr<Door> door);

    bool init(const std::string& configPath);
    bool openListener();
    void run();
    void stop();

    // Creates the session over `transport`, admits it to `vs` (or the first virtual server)
    // and arms its receive on the completion port.
    void registerConnection(std::shared_ptr<SocketTransport> transport, std::shared_ptr<VirtualServer> vs = nullptr);

    // Hosting: each may be called from any thread.
    bool createVirtualServer(const VirtualServerConfig& config);
    bool removeVirtualServer(uint16_t id);
    bool pauseVirtualServer(uint16_t id);
    bool resumeVirtualServer(uint16_t id);
    std::shared_ptr<VirtualServer> findVirtualServer(uint16_t id) const;
    std::vector<std::shared_ptr<VirtualServer>> listVirtualServers() const;
    // The first virtual server (the one the main listener admits to), or null.
    std::shared_ptr<VirtualServer> firstVirtualServer() const;
    // Calls `visit` for each virtual server with the registry locked, so none is created or
    // removed meanwhile; `visit` must not call the registry.
    void forEachVirtualServer(const std::function<void(const std::shared_ptr<VirtualServer>&)>& visit) const;
    // The slots of the virtual servers configured at start-up.
    uint32_t configuredSlots() const { return configuredSlots_; }
    void saveVServersToConfig();
    const std::string& configPath() const { return configPath_; }
    const std::shared_ptr<PrivilegeKeyManager>& privilegeKeys() const { return privilegeKeys_; }

    const Config& config() const { return config_; }
    const ClientLimits& clientLimits() const { return limits_; }
    // Failed secret checks per remote address, shared by every door.
    const std::shared_ptr<FailureBudget>& authFailures() const { return authFailures_; }
    // Monotonic nanoseconds for rate limits (sessions and the voice relay).
    int64_t now() const { return options_.clock(); }
    // A session leaves the not-yet-logged-in count of its address (once; later calls do nothing).
    void loginFinished(ClientSession& session);
    uint16_t tcpPort() const { return tcpPort_; }
    // The bound voice port (the configured one, or the ephemeral one when configured as 0).
    uint16_t udpPort() const { return udpPort_; }
    UdpVoiceServer& udpVoice() { return udpVoice_; }
    bool running() const { return running_.load(); }
    FileStore& fileStore() { return fileStore_; }
    const std::shared_ptr<DB::IDatabase>& database() const { return database_; }

    // Where start-up looks for plug-ins.
    const std::string& pluginDirectory() const { return options_.pluginDirectory; }
    // Control connections the network core holds, logged in or not.
    size_t connectionCount() const;

    // Memory held by the unfinished frames of every session together.
    int64_t unfinishedFrameBytes() const { return unfinishedFrameBytes_.load(std::memory_order_relaxed); }
    // A session's unfinished frame grew or shrank by `delta` bytes; past the limit the
    // connection with the largest one is closed. From the session's receiving thread.
    void unfinishedFrameBytesChanged(int64_t delta);
    // Closes the connections whose unfinished frame is older than the frame deadline. The
    // timer thread calls it each second; any thread may.
    void sweepUnfinishedFrames();

private:
    // One per connection, from registration until its final receive completion.
    struct IoContext {
        uint32_t connectionId;
        std::shared_ptr<ClientSession> session;
        std::shared_ptr<SocketTransport> transport;
    };
    // Each receive reads at most this much into its worker's buffer; a connection keeps only
    // the bytes of an unfinished frame (in its session).
    static constexpr size_t kReceiveChunk = 8192;

    // One per virtual server: its own listener (invalid without a port or while paused).
    struct ListenerEntry {
        Socket socket;
        std::thread acceptThread;
        std::shared_ptr<DB::IDatabase> ownDatabase;
        std::shared_ptr<PrivilegeKeyManager> ownPrivilegeKeys;
        bool paused = false;
    };

    // Steps of init that are more than one call.
    bool openDatabase();
    void bootstrapServerAdminKey();
    void createConfiguredVirtualServers();
    void createDefaultVirtualServer();
    void publishConfiguredSlots();
    bool startVoice();
    void startDoors(DoorStep step);
    void clientCountChanged(uint32_t total);

    void acceptLoop();
    void virtualServerAcceptLoop(uint16_t id, int listenFd);
    // The registry entry of `id`, or end(); vsMutex must be held.
    std::vector<std::shared_ptr<VirtualServer>>::iterator findLocked(uint16_t id);
    // Clients over all virtual servers; the Locked form needs vsMutex held.
    uint32_t totalClientCount() const;
    uint32_t totalClientCountLocked() const;
    // Wakes a listener's accept thread, joins it, then closes the socket.
    static void closeListener(Socket socket, std::thread thread);
    void registerGuarded(Socket socket, const std::string& remoteAddress, std::shared_ptr<VirtualServer> vs = nullptr);
    void workerLoop();
    void failConnection(const CompletionPort::Event& event, const char* what);
    // Counts a new connection from `address` as not logged in; false when it has too many.
    bool admitPending(ClientSession& session);
    // Disconnects sessions still not logged in at their deadline, and sweeps unfinished frames.
    void timerLoop();
    // Closes the connections with the largest unfinished frames until the rest fit the limit.
    void shedUnfinishedFrames();
    void onReceiveReady(IoContext* context, uint8_t (&buffer)[kReceiveChunk]);
    void closeConnection(IoContext* context);
    // The connection's record, copied out: a session and its transport, or nulls.
    std::pair<std::shared_ptr<ClientSession>, std::shared_ptr<SocketTransport>> connection(uint32_t connectionId);

    const ServerOptions options_;
    Config config_;
    std::string configPath_;
    std::shared_ptr<DB::IDatabase> database_;
    std::shared_ptr<PrivilegeKeyManager> privilegeKeys_;
    std::mutex listenMutex_;  // stop() may shut the listener down while run() is closing it
    Socket listenSocket_;
    uint16_t tcpPort_ = 9987;
    uint16_t udpPort_ = 9988;
    std::shared_ptr<CompletionPort> completionPort_;
    std::vector<std::thread> workers_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};  // remembers a stop that came before run()
    mutable std::mutex vsMutex_;
    std::map<uint16_t, ListenerEntry> listeners_;
    std::vector<uint16_t> creating_;  // ids whose creation is under way
    // Insertion order is registry order: the first entry is the first virtual server.
    std::vector<std::shared_ptr<VirtualServer>> virtualServers_;
    uint32_t configuredSlots_ = 0;
    UdpVoiceServer udpVoice_;  // destroyed before the virtual servers
    // In step order; fixed once init begins.
    std::vector<std::pair<DoorStep, std::unique_ptr<Door>>> doors_;
    FileStore fileStore_;
    std::atomic<uint32_t> nextConnectionId_{1};

    ClientLimits limits_;
    std::shared_ptr<FailureBudget> authFailures_ = std::make_shared<FailureBudget>();
    // Login deadlines in accept order (one timeout for all, so the front expires first) and
    // the not-yet-logged-in connections per address; a leaf lock.
    std::mutex loginMutex_;
    std::condition_variable loginWake_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<ClientSession>>> loginDeadlines_;
    std::unordered_map<std::string, uint32_t> pendingByAddress_;
    std::thread timer_;
    std::atomic<int64_t> unfinishedFrameBytes_{0};

    mutable std::mutex connectionsMutex_;
    std::unordered_map<uint32_t, std::unique_ptr<IoContext>> connections_;
};

}  // namespace Brimwell
