// AdminConsole: the operator's command shell on standard input. Owns its read thread; every
// command acts through the same Server and VirtualServer operations as the other doors.
// Started by the entry after Server::init, stopped (and joined) by it after Server::run returned.
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Socket.h"

namespace Brimwell {

class Server;

class AdminConsole {
public:
    // Longer input lines are refused whole, so every word fits any frame or file it reaches.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    explicit AdminConsole(Server& server, std::ostream& out);
    ~AdminConsole();
    AdminConsole(const AdminConsole&) = delete;
    AdminConsole& operator=(const AdminConsole&) = delete;

    void registerCommands();

    // Starts the read loop on its own thread; `inputFd` stays owned by the caller.
    void start(int inputFd = STDIN_FILENO);
    // Ends the read loop even while it waits for input, and joins it. Idempotent.
    void stop();

    // Runs one input line; replies go to the output stream, flushed.
    void dispatch(const std::string& line);

private:
    using Words = std::vector<std::string>;
    using Command = std::function<void(const Words&)>;

    void readLoop(int inputFd);
    void write(std::string_view text);

    void help(const Words& words);
    void status(const Words& words);
    void vserver(const Words& words);
    void channel(const Words& words);
    void user(const Words& words);
    void quit(const Words& words);

    Server& server_;
    std::ostream& out_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::unordered_map<std::string, Command> commands_;
    UniqueFd wake_;  // eventfd: written by stop() to end a pending wait for input
};

}  // namespace Brimwell
