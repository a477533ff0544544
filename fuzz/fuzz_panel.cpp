// The web panel's whole request handling, in process: request bytes through the parser in
// pieces the input picks, then the answer a connection gets (routing, login, the session
// cookie, the Origin rule, every endpoint), against a server started from its configuration
// with two virtual servers, clients in several channels, privilege keys and bot tokens.
// Every answer must be well-formed HTTP and every /api/ answer a JSON envelope; nothing may
// succeed without a live session, from another site's page, or (for a change) without POST;
// the right password must log in; what an endpoint reports done must be done.
//
// Input: records of [u8 piece][u16 length][request bytes]; "$S" in a request stands for the
// cookie of the input's latest login. Each input starts with no live session; what it changed
// is put back before the next.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/AppServer.h"
#include "db/SqliteDatabase.h"
#include "platform/Socket.h"
#include "server/ClientSession.h"
#include "support/FuzzSupport.h"
#include "platform/HttpRequest.h"
#include "web/WebPanel.h"

using namespace Brimwell;
using Fuzz::finding;

namespace {

// Written into the database before the server starts, so checkApi can tell whether a login form
// carried the right password.
constexpr const char* kPassword = "Fuzz-Panel-Password";
// Caps the records one input runs; bytes after the last of them are ignored.
constexpr size_t kMaxRequests = 32;
// Cookie name whose value hasLiveSession looks up among the run's live sessions.
constexpr std::string_view kCookie = "bw_panel_sess";
// Indexed in the order of baseline_, so each of the two virtual servers numbers its clients from
// its own start.
constexpr uint32_t kFirstClient[] = {1, 101};  // per virtual server

// The panel reads its time from here; each input first moves it past the session lifetime.
int64_t panelNow = 1'700'000'000;
int64_t panelClock() { return panelNow; }

// A port nobody listens on now, for the virtual servers the input creates.
uint16_t sparePort() {
    ListenError error = ListenError::None;
    // Port 0 lets the system pick a free port, which is read back; the probe socket closes on
    // return, leaving the port free for a created virtual server. Gives 0 if listening failed.
    Socket probe = listenTcp(0, error);
    return error == ListenError::None ? localPort(probe.fd()) : 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // ASCII only: "HTTPS" becomes "https", and bytes outside A-Z pass unchanged.
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

// Looks up the exact key, so callers always pass names in lowercase; an absent header gives an
// empty view, and trailing spaces and tabs are cut.
std::string_view headerOf(const HttpRequest& request, const std::string& name) {
    const auto it = request.headers.find(name);
    if (it == request.headers.end()) return {};
    std::string_view value = it->second;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// A browser's cross-site request: an Origin that is not this panel's own.
bool fromOtherSite(const HttpRequest& request) {
    if (!request.headers.contains("origin")) return false;
    const std::string scheme = lower(headerOf(request, "x-forwarded-proto")) == "https" ? "https://" : "http://";
    const std::string_view host = headerOf(request, "host");
    return host.empty() || lower(headerOf(request, "origin")) != scheme + lower(host);
}

// Endpoints that may succeed only by POST; every name starting with "vserver_" counts, stop and
// start included.
bool changesState(std::string_view endpoint) {
    return endpoint == "logout" || endpoint == "kick" || endpoint.ends_with("_create") ||
           endpoint.ends_with("_revoke") || endpoint.starts_with("vserver_");
}

// Listings that must succeed whenever the session is live and the request same-site.
bool listsState(std::string_view endpoint) {
    return endpoint == "dashboard" || endpoint == "users" || endpoint == "channels" || endpoint == "privkeys" ||
           endpoint == "bottokens" || endpoint == "vservers";
}

// The only statuses readAnswer accepts; nullptr for any other code makes it a finding.
const char* reasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return nullptr;
    }
}

// Filled by readAnswer; json is parsed later by exchange, for /api/ paths only.
struct Answer {
    int status = 0;
    std::string contentType;
    std::string setCookie;
    std::string body;
    nlohmann::json json;  // /api/ answers only
};

// The status line, header lines without stray bytes, the length that matches the body.
Answer readAnswer(const std::string& raw) {
    Answer answer;
    const size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) finding("answer without a head", raw);
    answer.body = raw.substr(headEnd + 4);
    std::string_view head(raw.data(), headEnd);
    const size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code takes characters 9 to 11 and index 12 is the space, so a
    // shorter line has no room for both.
    if (statusLine.size() < 13 || statusLine[12] != ' ') finding("bad status line", raw);
    answer.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    const char* reason = reasonOf(answer.status);
    // The text after the code must match exactly, e.g. "404 Not Found".
    if (reason == nullptr || statusLine.substr(13) != reason) finding("unexpected status", raw);
    // Past the status line only header lines remain; a head of just the status line leaves none.
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    // Lowercased names already met, so "content-type" after "Content-Type" counts as a repeat.
    std::set<std::string> seen;
    // -1 means no Content-Length was seen, which the check after the loop rejects.
    long length = -1;
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        const size_t colon = line.find(": ");
        // Each line needs "name: value" with a non-empty name; a colon at 0 means the line starts
        // with ": ".
        if (colon == std::string_view::npos || colon == 0) finding("header line without a name", raw);
        for (const char c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) finding("control byte in a header line", raw);
        }
        const std::string name(line.substr(0, colon));
        if (!seen.insert(lower(name)).second) finding("header line twice", raw);
        const std::string value(line.substr(colon + 2));
        if (name == "Content-Type") answer.contentType = value;
        if (name == "Set-Cookie") answer.setCookie = value;
        // atol gives 0 for a non-numeric value, which then has to match an empty body.
        if (name == "Content-Length") length = std::atol(value.c_str());
    }
    if (length < 0 || static_cast<size_t>(length) != answer.body.size())
        finding("Content-Length is not the body's", raw);
    // Content-Type and Connection must be on every answer, error answers included.
    if (answer.contentType.empty() || !seen.contains("connection")) finding("answer without its fixed headers", raw);
    return answer;
}

class World {
public:
    // The database with the password comes first and the configuration second, because init reads
    // both; snapshots are taken only after the fixture rows exist, so rebuild returns to that
    // state.
    World() : dir_(Fuzz::scratchDirectory("fuzz-panel")), port_(sparePort()) {
        Fuzz::quietLogs();
        std::filesystem::create_directories(dir_ / "data");
        {
            // Known, so inputs can hold it; stored as the panel's own would be.
            DB::SqliteDatabase database((dir_ / "data/server.db").string());
            database.Open();
            database.SetSetting("web_panel_password", kPassword);
        }
        const nlohmann::json config = {
            {"server",
             {{"tcpPort", 0},
              {"udpPort", 0},
              {"botApiPort", 0},
              {"logFile", "/dev/null"},
              {"logLevel", "info"},
              {"dbPath", (dir_ / "data/server.db").string()},
              {"webPanel", {{"enabled", true}, {"port", 0}, {"metrics", true}, {"historyIntervalSeconds", 1}}}}},
            {"globalApi", {{"publicIp", "127.0.0.1"}, {"listed", false}}},
            {"virtualServers",
             {{{"id", 1}, {"name", "Main"}, {"serverKey", "key"}, {"maxSlots", 64}},
              {{"id", 2},
               {"name", "Second \"VS\""},
               {"serverKey", "key2"},
               {"maxSlots", 8},
               {"dbPath", (dir_ / "data/second.db").string()}}}},
        };
        // The temporary stream is flushed and closed at the end of the statement, before init
        // reads the file.
        std::ofstream(dir_ / "server.json") << config.dump(4);
        if (!server_.init((dir_ / "server.json").string()) || server_.webPanel() == nullptr) {
            finding("the fuzzed server did not start");
        }
        panel_ = server_.webPanel();
        // From here on sessions expire by panelNow alone.
        panel_->setClockForTest(panelClock);
        for (const auto& vs : server_.listVirtualServers()) {
            Fuzz::createChannels(*vs);
            // Each virtual server's configuration as started, for rebuild to create again.
            baseline_.push_back(vs->config());
        }
        // Rows the panel lists and revokes: keys of every type, tokens live and revoked.
        const auto database = server_.database();
        for (const char* type : {"serveradmin", "admin", "mod"}) {
            DB::PrivilegeKey key;
            key.token = std::string(type) + "-key";
            key.type = type;
            key.description = "for \"fuzz\" <b>";
            database->CreatePrivilegeKey(key);
        }
        for (const char* name : {"Bot \"One\"", "Bot Two"}) {
            DB::BotToken token;
            token.token = std::string("sghk_") + name;
            token.bot_name = name;
            token.permissions = 255;
            token.active = true;
            database->SaveBotToken(token);
        }
        // One snapshot per fixture database: server.db for the main server, second.db for the
        // second virtual server.
        snapshots_.push_back(std::make_unique<Fuzz::DatabaseSnapshot>(dir_ / "data/server.db"));
        snapshots_.push_back(std::make_unique<Fuzz::DatabaseSnapshot>(dir_ / "data/second.db"));
        admitClients();
    }

    WebPanel& panel() { return *panel_; }
    AppServer& server() { return server_; }
    uint16_t port() const { return port_; }
    // Handed to every vserver_create; rebuild deletes it with its WAL and shared-memory files.
    std::string createdDatabase() const { return (dir_ / "data/created.db").string(); }

    // The configuration file parses and lists the virtual servers the registry holds.
    void checkSavedConfig(const std::string& raw) {
        std::ifstream in(dir_ / "server.json", std::ios::binary);
        // Without exceptions, a file that does not parse yields a discarded value instead of
        // throwing.
        const auto saved = nlohmann::json::parse(in, nullptr, false);
        if (saved.is_discarded() || !saved.contains("virtualServers")) finding("server.json was spoilt", raw);
        std::set<int> listed, held;
        // An entry without an id counts as -1, which no running virtual server has.
        for (const auto& entry : saved["virtualServers"]) listed.insert(entry.value("id", -1));
        for (const auto& vs : server_.listVirtualServers()) held.insert(vs->id());
        if (listed != held) finding("server.json lists other virtual servers than run", raw);
    }

    // Back to the state after start-up: virtual servers, their clients, every database row.
    void rebuild() {
        // Clients go first, before the virtual servers they belong to are removed.
        clients_.clear();
        // Every virtual server goes, any the input created included, before the databases are
        // restored beneath them.
        for (const auto& vs : server_.listVirtualServers()) server_.removeVirtualServer(vs->id());
        for (const auto& snapshot : snapshots_) snapshot->restore();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(createdDatabase() + suffix);
        for (const auto& config : baseline_) {
            if (!server_.createVirtualServer(config)) finding("a fixture virtual server came not back");
        }
        admitClients();
        // Writes the registry back, so server.json once more lists just the fixture servers, as
        // checkSavedConfig expects.
        server_.saveVServersToConfig();
    }

private:
    void admitClients() {
        // kFirstClient has two entries, one per fixture virtual server in baseline_.
        for (size_t i = 0; i < baseline_.size(); ++i) {
            for (auto& session :
                 Fuzz::populate(&server_, server_.findVirtualServer(baseline_[i].id), kFirstClient[i])) {
                clients_.push_back(std::move(session));
            }
        }
    }

    std::filesystem::path dir_;
    uint16_t port_;
    AppServer server_;
    WebPanel* panel_ = nullptr;
    std::vector<VirtualServerConfig> baseline_;
    std::vector<std::unique_ptr<Fuzz::DatabaseSnapshot>> snapshots_;
    // Kept alive here so the populated clients stay connected until rebuild clears them.
    std::vector<std::shared_ptr<ClientSession>> clients_;
};

// What one input knows: the sessions its logins opened, and whether it changed the server.
struct Run {
    // Cookie values of this input's successful logins; a successful logout removes its cookie's
    // value.
    std::set<std::string> liveSessions;
    // Empty until the first login, so "$S" expands to nothing before one.
    std::string latestSession;
    bool changed = false;
    // An address per input, so the failure budget starts full; the failed logins it has spent.
    std::string address;
    int failedLogins = 0;
};

// The server's default failure budget per address and minute.
constexpr int kMaxFailures = 10;

// Each "$S" pair becomes the session: with session "ab", "sess=$S" gives "sess=ab" and "$$S" gives
// "$ab"; a lone trailing '$' is copied.
std::string expand(std::string_view bytes, const std::string& session) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '$' && i + 1 < bytes.size() && bytes[i + 1] == 'S') {
            out += session;
            ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

// Judged from this input's own record of logins and logouts, not from the panel's state.
bool hasLiveSession(const Run& run, const HttpRequest& request) {
    const auto cookie = request.cookies.find(std::string(kCookie));
    return cookie != request.cookies.end() && run.liveSessions.contains(cookie->second);
}

void checkApi(World& world, Run& run, const HttpRequest& request, const Answer& answer, const std::string& raw) {
    // Drops "/api/", so "/api/kick" gives "kick".
    const std::string_view endpoint = std::string_view(request.path).substr(5);
    if (answer.contentType != "application/json") finding("an /api/ answer that is not JSON", raw);
    const nlohmann::json& json = answer.json;
    if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean()) finding("no JSON envelope", raw);
    const bool ok = json["ok"].get<bool>();
    if (ok ? !json.contains("data") : !(json.contains("error") && json["error"].is_string())) {
        finding("an envelope without its data or error", raw);
    }
    // The "Internal error" message is taken as a handler that failed rather than refused.
    if (!ok && json["error"] == "Internal error") finding("a request broke a handler", raw);

    const auto cookie = request.cookies.find(std::string(kCookie));
    const bool live = hasLiveSession(run, request);
    const bool otherSite = fromOtherSite(request);
    // Applies to every endpoint, login and logout included.
    if (otherSite && answer.status != 403) finding("another site's page was answered", raw);
    if (endpoint == "login") {
        const auto password = request.form.find("password");
        const bool right = password != request.form.end() && password->second == kPassword;
        const bool checked = request.method == "POST" && !otherSite;
        const bool budgetLeft = run.failedLogins < kMaxFailures;
        // Login must succeed exactly when the password is right, the request is a same-site POST
        // and the address has budget left: after ten wrong attempts even the right password must
        // fail.
        if (ok != (right && checked && budgetLeft)) finding("login decided wrongly", raw);
        // Only attempts the server would judge spend budget; a GET or a cross-site login does not.
        if (checked && budgetLeft && !right) ++run.failedLogins;
        if (ok != !answer.setCookie.empty()) finding("a cookie without a login, or a login without one", raw);
        if (ok) {
            // The value lies between the first '=' and the first ';': "bw_panel_sess=abc;
            // HttpOnly" gives "abc". Without ';' find gives npos and substr takes the rest.
            const size_t start = answer.setCookie.find('=') + 1;
            run.latestSession = answer.setCookie.substr(start, answer.setCookie.find(';') - start);
            run.liveSessions.insert(run.latestSession);
        }
        return;
    }
    // Checked before the logout branch, so a logout by GET is held to the same rule.
    if (ok && changesState(endpoint) && request.method != "POST") finding("a change without POST", raw);
    if (endpoint == "logout") {
        // Only a successful logout forgets the cookie.
        if (ok && cookie != request.cookies.end()) run.liveSessions.erase(cookie->second);
        return;
    }
    if (ok && !live) finding("an endpoint answered without a live session", raw);
    if (live && !otherSite && listsState(endpoint) && !ok) finding("a listing failed on a healthy server", raw);
    // Any 200 answer counts, ok or not, so rebuild runs at the end of the input.
    if (changesState(endpoint) && answer.status == 200) run.changed = true;
    if (!ok) return;
    // After a successful virtual-server change, server.json must list exactly the running ones.
    if (endpoint.starts_with("vserver_")) world.checkSavedConfig(raw);

    // What the endpoint reports done is done.
    Server& server = world.server();
    // Reads a form field as a decimal integer; strtoll gives 0 for text that is no number, and
    // form.at throws when the field is absent.
    const auto id = [&](const char* name) { return std::strtoll(request.form.at(name).c_str(), nullptr, 10); };
    if (endpoint == "kick") {
        for (const auto& vs : server.listVirtualServers()) {
            // A kicked client must be gone from every virtual server, not only its own.
            if (vs->findClient(static_cast<uint32_t>(id("clientId")))) finding("a kicked client stays", raw);
        }
    } else if (endpoint == "vserver_delete") {
        if (server.findVirtualServer(static_cast<uint16_t>(id("id")))) finding("a deleted virtual server stays", raw);
    } else if (endpoint == "vserver_stop" || endpoint == "vserver_start") {
        const auto vs = server.findVirtualServer(static_cast<uint16_t>(id("id")));
        // After stop it must exist and not run; after start it must run.
        if (!vs || vs->running() != (endpoint == "vserver_start")) finding("a virtual server not as reported", raw);
    } else if (endpoint == "vserver_create") {
        // The new virtual server's id comes from the answer's data.
        const auto vs = server.findVirtualServer(json["data"]["id"].get<uint16_t>());
        if (!vs || !vs->running()) finding("a created virtual server is missing", raw);
    }
}

void exchange(World& world, Run& run, uint8_t piece, std::string_view bytes) {
    // Expanded before parsing, so the parser sees the real cookie value.
    const std::string raw = expand(bytes, run.latestSession);
    HttpRequestParser parser;
    // Piece 0 feeds the whole request at once; any other value feeds pieces of that many bytes.
    const size_t step = piece == 0 ? raw.size() : piece;
    for (size_t at = 0; at < raw.size() && parser.status() == HttpRequestParser::Status::NeedMore; at += step) {
        parser.feed(std::string_view(raw).substr(at, step));
    }
    parser.finish();
    if (parser.status() == HttpRequestParser::Status::Empty) return;  // closed without an answer
    const bool invalid = parser.status() == HttpRequestParser::Status::Invalid;
    HttpRequest& request = parser.request();
    // The input's own address, so failed logins of earlier inputs leave this one's budget full.
    request.remoteAddress = run.address;
    if (request.path == "/api/vserver_create") {
        // Its listener and database stay in the fuzzer's own corner.
        request.form["tcpPort"] = std::to_string(world.port());
        request.form["dbPath"] = world.createdDatabase();
        // Marked even if creation then fails, so rebuild always deletes the created database.
        run.changed = true;
    }
    // The parser's refusal is passed along, and the panel must answer it.
    const std::string text = world.panel().answer(request, invalid);
    Answer answer = readAnswer(text);
    if (invalid) {
        // A refused request must get 400; nothing more is checked for it.
        if (answer.status != 400) finding("a refused request was answered", raw);
        return;
    }
    // Without a live session, /panel must answer exactly the redirect to /.
    if (request.path == "/panel" && !hasLiveSession(run, request) &&
        answer.body != "<meta http-equiv='refresh' content='0;url=/'>") {
        finding("the panel page without a live session", raw);
    }
    if (request.path.starts_with("/api/")) {
        answer.json = nlohmann::json::parse(answer.body, nullptr, false);
        if (answer.json.is_discarded()) finding("an /api/ answer that does not parse", raw + "\n---\n" + text);
        checkApi(world, run, request, answer, raw + "\n---\n" + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and never destroyed; rebuild restores its state between inputs.
    static World* world = new World();
    // Sessions of earlier inputs have expired.
    panelNow += WebPanel::kSessionSeconds + 1;
    static unsigned inputs = 0;
    ++inputs;
    Run run;
    run.address = "10." + std::to_string(inputs >> 16 & 0xFF) + "." + std::to_string(inputs >> 8 & 0xFF) + "." +
                  std::to_string(inputs & 0xFF);
    size_t offset = 0;
    // Each record needs at least its three head bytes; a shorter tail is ignored.
    for (size_t requests = 0; requests < kMaxRequests && size - offset >= 3; ++requests) {
        const uint8_t piece = data[offset];
        // Little-endian length, cut to the bytes left: 0x10 0x00 asks for 16 bytes, and fewer are
        // taken if fewer remain.
        const size_t length = std::min<size_t>(data[offset + 1] | (data[offset + 2] << 8), size - offset - 3);
        exchange(*world, run, piece, std::string_view(reinterpret_cast<const char*>(data) + offset + 3, length));
        offset += 3 + length;
    }
    // Only inputs that may have changed the server pay for a rebuild.
    if (run.changed) world->rebuild();
    return 0;
}
