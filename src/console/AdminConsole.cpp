/*
 * Runs an operator console on its own thread. readLoop polls an input fd and an eventfd and cuts
 * the bytes into lines. dispatch looks up each line's first word in commands_ and calls the bound
 * member function with the whitespace-separated words. Handlers parse numbers with helpers that
 * throw, and dispatch turns any exception into an "Error: " line, so a bad number aborts only that
 * command. Handlers act on the Server and its VirtualServers and write answers to the shared
 * ostream, with tables built by formatTable; start launches the thread, stop wakes and joins it,
 * and quit ends both the loop and the server.
 */
#include "console/AdminConsole.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/Text.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Words are maximal runs of non-space bytes, and there is no quoting, so "user kick 1 5 bad words"
// gives a reason of just "bad".
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        // The check skips the empty run left when a line ends in white space.
        if (i > start) words.emplace_back(line, start, i - start);
    }
    return words;
}

// Signed decimal as the C library reads it (leading white space and a sign, stops at the
// first non-digit); the error texts are the ones the console prints after "Error: ".
int64_t parseNumber(const std::string& word, int64_t min, int64_t max, const char* name) {
    const char* begin = word.c_str();
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on overflow; an ERANGE left by an
    // earlier call would otherwise be read here.
    errno = 0;
    // Trailing text is ignored, so "12abc" reads as 12, while "abc" leaves end at begin and
    // throws.
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument(fmt::format("invalid {} argument", name));
    // Overflow beyond long long (ERANGE) and values outside [min, max] raise the same error.
    if (errno == ERANGE || value < min || value > max)
        throw std::out_of_range(fmt::format("{} argument out of range", name));
    return value;
}

int32_t toInt(const std::string& word) {
    return static_cast<int32_t>(
        parseNumber(word, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "stoi"));
}

int64_t toInt64(const std::string& word) {
    return parseNumber(word, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "stoll");
}

// A virtual-server or channel id; nullopt outside 16 bits, where it names nothing (truncated,
// `vserver delete 65537` would remove virtual server 1).
std::optional<uint16_t> toId16(const std::string& word) {
    // A word that is not a number still throws from toInt; only numbers out of range, such as -1
    // or 65536, give nullopt.
    const int32_t value = toInt(word);
    if (value < 0 || value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::shared_ptr<VirtualServer> findNamed(const Server& server, const std::string& idWord) {
    const auto id = toId16(idWord);
    // A number outside 16 bits finds no server instead of raising an error; a word that is not a
    // number throws.
    return id ? server.findVirtualServer(*id) : nullptr;
}

// Column width = the longest cell in bytes; "| cell " per column, a "+-...-" rule under the heading.
// Cells hold names clients chose: their control bytes are shown as \xNN, never sent to the terminal.
std::string formatTable(const std::vector<std::string>& headings, std::vector<std::vector<std::string>> rows) {
    // Escaping happens before measuring, so widths count the escaped text the terminal will show.
    for (auto& row : rows) {
        for (auto& cell : row) {
            if (needsEscaping(cell)) cell = escapeControlBytes(cell);
        }
    }
    std::vector<size_t> widths;
    for (const auto& heading : headings) widths.push_back(heading.size());
    for (const auto& row : rows) {
        // No row may have more cells than there are headings, because widths is sized by the
        // headings.
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    const auto appendRow = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) {
            text += "| ";
            text += cells[i];
            // Each cell is padded to its column width plus one space: heading "ID" in a column
            // widened to 3 by "123" becomes "| ID  ".
            text.append(widths[i] - cells[i].size() + 1, ' ');
        }
        text += "|\n";
    };
    appendRow(headings);
    for (const size_t width : widths) {
        text += "+-";
        // Each column's rule is "+-" followed by width+1 dashes, lining up with "| ", the cell and
        // its padding.
        text.append(width + 1, '-');
    }
    text += "+\n";
    for (const auto& row : rows) appendRow(row);
    return text;
}

uint8_t roleFromWord(const std::string& word) {
    if (word == "guest") return 0;
    if (word == "member") return 1;
    if (word == "mod") return 2;
    if (word == "admin") return 3;
    // Any other word, including a misspelt one, gives 1, the same role as "member".
    return 1;  // owner cannot be given here
}

}  // namespace

AdminConsole::AdminConsole(Server& server, std::ostream& out)
    : server_(server), out_(out), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    registerCommands();
}

// Stopping in the destructor joins the thread before the members it uses are destroyed.
AdminConsole::~AdminConsole() { stop(); }

void AdminConsole::registerCommands() {
    // Turns a member-function pointer into a callable bound to this console, so commands_ holds
    // uniform handlers keyed by the first word, matched case-sensitively.
    const auto bind = [this](void (AdminConsole::*command)(const Words&)) {
        return [this, command](const Words& words) { (this->*command)(words); };
    };
    commands_["help"] = bind(&AdminConsole::help);
    commands_["status"] = bind(&AdminConsole::status);
    commands_["vserver"] = bind(&AdminConsole::vserver);
    commands_["channel"] = bind(&AdminConsole::channel);
    commands_["user"] = bind(&AdminConsole::user);
    commands_["quit"] = bind(&AdminConsole::quit);
}

void AdminConsole::start(int inputFd) {
    // A second start while the thread exists does nothing; once stop() has joined it, start can
    // launch it again.
    if (thread_.joinable()) return;
    running_.store(true);
    thread_ = std::thread([this, inputFd] { readLoop(inputFd); });
}

void AdminConsole::stop() {
    running_.store(false);
    const uint64_t one = 1;
    if (wake_.valid()) {
        // The write makes the eventfd readable, which ends readLoop's poll; its result is
        // discarded.
        ssize_t ignored = ::write(wake_.fd(), &one, sizeof one);
        (void)ignored;
    }
    // Joining after the wake means the thread has left readLoop before stop returns.
    if (thread_.joinable()) thread_.join();
}

void AdminConsole::write(std::string_view text) { out_ << text << std::flush; }

void AdminConsole::readLoop(int inputFd) {
    write("Admin console ready. Type 'help' for commands.\n> ");
    std::string line;
    bool overlong = false;  // discarding the rest of a line past kMaxLineBytes
    char buffer[4096];
    // Handles a line end. An overlong line gets an error, any other non-empty line is dispatched,
    // and the state is then reset; a new prompt follows unless quit cleared running_.
    const auto finishLine = [&] {
        if (overlong) {
            write(fmt::format("Error: line longer than {} bytes ignored\n", kMaxLineBytes));
        } else if (!line.empty()) {
            dispatch(line);
        }
        line.clear();
        overlong = false;
        if (running_.load()) write("> ");
    };
    while (running_.load()) {
        pollfd fds[2] = {{inputFd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the eventfd means stop() was called, so the input is not read further.
        if (fds[1].revents != 0 || !running_.load()) break;
        // POLLNVAL means inputFd is not open, so a read would fail on every pass.
        if ((fds[0].revents & POLLNVAL) != 0) break;
        const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        // Interrupted or not-ready reads are retried; a return of 0 (end of input) or any other
        // error ends the loop below.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!line.empty() || overlong) finishLine();  // a last line without its line feed
            break;
        }
        // running_ is checked for every byte, so bytes after a quit line in the same read are not
        // dispatched.
        for (ssize_t i = 0; i < n && running_.load(); ++i) {
            // A carriage return before the line feed stays in the line, where splitWords treats it
            // as white space.
            if (buffer[i] == '\n') {
                finishLine();
            } else if (!overlong) {
                line += buffer[i];
                // Past kMaxLineBytes the collected bytes are freed and the rest up to the next
                // line feed is dropped, so memory stays bounded by the limit.
                if (line.size() > kMaxLineBytes) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
        }
    }
}

void AdminConsole::dispatch(const std::string& line) {
    const Words words = splitWords(line);
    if (words.empty()) return;
    // The handler receives all the words, words[0] included, so its arguments start at words[1].
    const auto it = commands_.find(words[0]);
    if (it == commands_.end()) {
        write("Unknown command: '" + words[0] + "'. Try 'help'.\n");
        return;
    }
    try {
        // Exceptions such as parse errors from parseNumber end only this command and are printed
        // after "Error: ".
        it->second(words);
    } catch (const std::exception& e) {
        write(std::string("Error: ") + e.what() + "\n");
    }
}

void AdminConsole::help(const Words&) {
    write(
        "Commands:\n"
        "  status\n"
        "  vserver list\n"
        "  vserver create <name>\n"
        "  vserver delete <id>\n"
        "  channel list <vsid>\n"
        "  channel create <vsid> <name> [parent_id]\n"
        "  channel delete <vsid> <channel_id>\n"
        "  user list [vsid]\n"
        "  user kick <vsid> <client_id> [reason]\n"
        "  user ban <vsid> <client_id> [secs] [reason]\n"
        "  user role <vsid> <client_id> <guest|member|mod|admin>\n"
        "  quit\n");
}

void AdminConsole::status(const Words&) {
    const auto servers = server_.listVirtualServers();
    std::string text = "=== Brimwell Server Status ===\n";
    text += fmt::format("Virtual servers running: {}\n", servers.size());
    for (const auto& vs : servers) {
        text += fmt::format("  VS[{}] '{}' \u2013 {}/{} slots\n", vs->id(), vs->config().name, vs->clientCount(),
                            vs->config().maxSlots);
    }
    write(text);
}

void AdminConsole::vserver(const Words& words) {
    if (words.size() < 2) {
        write("Usage: vserver <list|create|delete>\n");
        return;
    }
    // An unknown subcommand, or create or delete without an argument, prints nothing.
    const std::string& sub = words[1];
    if (sub == "list") {
        std::vector<std::vector<std::string>> rows;
        for (const auto& vs : server_.listVirtualServers()) {
            rows.push_back({std::to_string(vs->id()), vs->config().name, std::to_string(vs->config().maxSlots),
                            std::to_string(vs->clientCount())});
        }
        write(formatTable({"ID", "Name", "Slots", "Users"}, rows));
    } else if (sub == "create" && words.size() >= 3) {
        VirtualServerConfig config;
        // The new id is the number of running servers plus one, so two running servers give id 3;
        // createVirtualServer decides whether it can be used.
        config.id = static_cast<uint16_t>(server_.listVirtualServers().size() + 1);
        config.name = words[2];
        // Every server created from the console starts with 32 slots.
        config.maxSlots = 32;
        if (server_.createVirtualServer(config)) {
            write(fmt::format("Virtual server {} created.\n", config.id));
        } else {
            write(fmt::format("Failed to create virtual server {} (see log).\n", config.id));
        }
    } else if (sub == "delete" && words.size() >= 3) {
        const auto id = toId16(words[2]);
        if (id && server_.removeVirtualServer(*id)) {
            write(fmt::format("Virtual server {} deleted.\n", *id));
        } else {
            write("Not found.\n");
        }
    }
}

void AdminConsole::channel(const Words& words) {
    if (words.size() < 2) {
        write("Usage: channel <list|create|delete> ...\n");
        return;
    }
    const std::string& sub = words[1];
    // Unknown subcommands and subcommands with too few words print nothing.
    const bool known = (sub == "list" && words.size() >= 3) || (sub == "create" && words.size() >= 4) ||
                       (sub == "delete" && words.size() >= 4);
    if (!known) return;
    // words[2] is parsed here for every subcommand, so a vsid that is not a number throws before
    // any other check.
    const auto vs = findNamed(server_, words[2]);
    if (sub == "list") {
        if (!vs) return write("Virtual server not found.\n");
        std::vector<std::vector<std::string>> rows;
        for (const auto& c : vs->channels().list()) {
            rows.push_back({std::to_string(c.id), std::to_string(c.parentId), c.name, std::to_string(c.userCount),
                            c.maxUsers == 0 ? "\u221E" : std::to_string(c.maxUsers)});
        }
        write(formatTable({"ID", "Parent", "Name", "Users", "MaxUsers"}, rows));
    } else if (sub == "create") {
        // The parent defaults to 0 when it is not given. It is parsed before the server check, so
        // a parent that is not a number throws even when the server is missing.
        const auto parent = words.size() >= 5 ? toId16(words[4]) : std::optional<uint16_t>(0);
        if (!vs) return write("Virtual server not found.\n");
        const std::string& name = words[3];
        // The name's length is checked in bytes against kMaxChannelName before anything is added.
        if (name.size() > kMaxChannelName) {
            return write(fmt::format("Error: channel name longer than {} bytes\n", kMaxChannelName));
        }
        if (!parent) return write("Parent channel not found.\n");
        ChannelInfo info;
        info.parentId = *parent;
        info.name = name;
        // Channels created from the console are marked permanent.
        info.isPermanent = true;
        // addChannelInMemory chooses the id, and the outcome tells which check refused the
        // channel.
        const ChannelAddition added = vs->addChannelInMemory(std::move(info));
        switch (added.outcome) {
            case ChannelAddition::Outcome::Added:
                return write(fmt::format("Channel {} '{}' created.\n", added.id, name));
            case ChannelAddition::Outcome::NoSuchParent: return write("Parent channel not found.\n");
            case ChannelAddition::Outcome::NoFreeId: return write("Error: no free channel id\n");
            case ChannelAddition::Outcome::OverLimits: return write("Error: channel refused (see log)\n");
        }
    } else {
        // A channel id out of range becomes nullopt and gets the same message as a refused delete.
        const auto channelId = toId16(words[3]);
        if (!vs) return write("Virtual server not found.\n");
        if (channelId && vs->removeChannelInMemory(*channelId)) {
            write("Channel deleted.\n");
        } else {
            write("Cannot delete (lobby or not found).\n");
        }
    }
}

void AdminConsole::user(const Words& words) {
    if (words.size() < 2) {
        write("Usage: user <list|kick|ban|role> ...\n");
        return;
    }
    const std::string& sub = words[1];
    if (sub == "list") {
        // Without a vsid, virtual server 1 is listed.
        const auto vs = findNamed(server_, words.size() >= 3 ? words[2] : "1");
        if (!vs) return write("Virtual server not found.\n");
        std::vector<std::vector<std::string>> rows;
        for (const auto& session : vs->listClients()) {
            const ClientInfo info = session->info();
            rows.push_back({std::to_string(info.clientId), info.nickname, std::to_string(info.channelId),
                            std::to_string(info.role), fmt::format("{}ms", info.pingMs)});
        }
        write(formatTable({"ID", "Nickname", "Channel", "Role", "Ping"}, rows));
        return;
    }
    // As with channel, a subcommand with missing words prints nothing.
    const bool known = ((sub == "kick" || sub == "ban") && words.size() >= 4) || (sub == "role" && words.size() >= 5);
    if (!known) return;
    const auto vs = findNamed(server_, words[2]);
    // The client word is parsed before the server check, so a bad number is reported even when the
    // server is missing.
    const int32_t clientArg = toInt(words[3]);
    // Client ids start at 1; phantom bot users (bit 31) are not this command's to touch.
    const uint32_t clientId = clientArg > 0 ? static_cast<uint32_t>(clientArg) : 0;
    if (sub == "kick") {
        const std::string reason = words.size() >= 5 ? words[4] : "Kicked by admin";
        if (!vs) return write("Virtual server not found.\n");
        write(clientId != 0 && vs->kick(clientId, 0, reason) ? "User kicked.\n"
                                                             : "User not found or permission denied.\n");
    } else if (sub == "ban") {
        // Seconds come before the reason, so a reason can only follow a seconds value; "user ban 1
        // 5 spam" throws on "spam".
        const int64_t seconds = words.size() >= 5 ? toInt64(words[4]) : 0;
        const std::string reason = words.size() >= 6 ? words[5] : "Banned by admin";
        if (!vs) return write("Virtual server not found.\n");
        write(clientId != 0 && vs->ban(clientId, 0, reason, seconds) ? "User banned.\n" : "User not found.\n");
    } else {
        if (!vs) return write("Virtual server not found.\n");
        // Any result other than RoleChange::Changed is reported as not found.
        const bool changed = clientId != 0 && vs->setRole(clientId, 0, roleFromWord(words[4])) == RoleChange::Changed;
        write(changed ? "Role updated.\n" : "User not found.\n");
    }
}

void AdminConsole::quit(const Words&) {
    write("Shutting down...\n");
    running_.store(false);  // no prompt after this line; the entry joins the thread
    // Runs on the console thread; readLoop ends once this handler returns, because running_ is
    // already false.
    server_.stop();
}

}  // namespace Brimwell
