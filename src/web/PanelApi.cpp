// The panel's JSON API: one handler per endpoint, each calling the same Server, VirtualServer
// and database operations as the other doors. Runs on the panel's handler threads. A failure
// the handlers do not answer themselves (the database's) is answered by respond alone.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/Logger.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "vserver/VirtualServer.h"
#include "web/PanelHistory.h"
#include "web/PanelTokens.h"
#include "web/WebPanel.h"

namespace Brimwell {

namespace {

using nlohmann::json;

// Client-supplied bytes need not be UTF-8; they are replaced rather than failing the answer.
std::string text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every answer, success or failure, goes out with jsonResponse's default status of 200, so the
// outcome is only in the body from jsonOk or jsonError. ok(data) passes data through text, so
// invalid UTF-8 in a name is replaced instead of throwing. ok() answers with null data.
HttpResponse ok(const json& data) { return jsonResponse(WebPanel::jsonOk(text(data))); }
HttpResponse ok() { return jsonResponse(WebPanel::jsonOk("null")); }
HttpResponse fail(std::string_view message) { return jsonResponse(WebPanel::jsonError(message)); }

// Looks in the form only. It returns null when the field is absent, which callers keep apart from
// present but empty.
const std::string* field(const HttpRequest& request, const char* name) {
    const auto it = request.form.find(name);
    return it == request.form.end() ? nullptr : &it->second;
}

// From the query of a GET, or else from the form.
const std::string* param(const HttpRequest& request, const char* name) {
    // The query wins when both hold the name; for example, ?minutes=5 with a form field minutes=30
    // gives 5.
    const auto it = request.query.find(name);
    return it == request.query.end() ? field(request, name) : &it->second;
}

// A present, non-empty field, or the fallback.
std::string fieldOr(const HttpRequest& request, const char* name, std::string fallback) {
    const std::string* value = field(request, name);
    // An empty value counts as absent, so through fieldOr a request cannot set a field to the
    // empty string unless the fallback is empty too.
    return value != nullptr && !value->empty() ? *value : std::move(fallback);
}

// Truncates by bytes, not by characters.
std::string cut(std::string value, size_t bytes) {
    if (value.size() > bytes) value.resize(bytes);
    return value;
}

std::string_view skipSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

// Leading white space and a sign allowed, trailing text ignored; nullopt when no number.
std::optional<int32_t> readInt(const std::string* value) {
    // For example, "  +42x" gives 42 and "-7" gives -7. Both "abc" and a number outside int32_t
    // give nullopt, because from_chars reports an error in each case.
    if (value == nullptr) return std::nullopt;
    std::string_view s = skipSpace(*value);
    if (s.starts_with('+')) s.remove_prefix(1);
    int32_t result = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), result).ec != std::errc()) return std::nullopt;
    return result;
}

// A decimal id of the given width; anything unreadable or wider names nothing.
template <typename T>
std::optional<T> readId(const std::string* value) {
    // Unlike readInt, no sign is accepted: "-1" and "+1" name nothing. For uint16_t, "70000" gives
    // nullopt and "5 " gives 5.
    if (value == nullptr) return std::nullopt;
    const std::string_view s = skipSpace(*value);
    uint64_t result = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), result).ec != std::errc()) return std::nullopt;
    if (result > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(result);
}

// The dashboard shows what it can: a count the database cannot give stays 0, unreported.
template <typename Count>
int64_t countOrZero(Count count) {
    // The count is computed inside the try, so a throwing ListPrivilegeKeys or ListBotTokens lands
    // here. Only std::exception is caught.
    try {
        return static_cast<int64_t>(count());
    } catch (const std::exception&) {
        return 0;
    }
}

json keyObject(const DB::PrivilegeKey& k) {
    return {{"createdAt", k.created_at},
            {"description", k.description},
            {"id", k.id},
            {"token", k.token},
            {"type", k.type},
            {"used", k.used}};
}

json botTokenObject(const DB::BotToken& t) {
    return {{"active", t.active},
            {"botName", t.bot_name},
            {"createdAt", t.created_at},
            {"description", t.description},
            {"id", t.id},
            {"lastUsedAt", t.last_used_at},
            {"token", t.token}};
}

}  // namespace

const std::unordered_map<std::string_view, WebPanel::Route>& WebPanel::endpoints() {
    // Built once on first use, since a function-local static's initialisation is thread-safe, and
    // the string_view keys view literals that live for the whole program. The flag is true for
    // every handler that changes something and false for every one that only reads.
    static const std::unordered_map<std::string_view, Route> table = {
        {"dashboard", {&WebPanel::dashboard, false}},
        {"history", {&WebPanel::history, false}},
        {"users", {&WebPanel::users, false}},
        {"channels", {&WebPanel::channels, false}},
        {"kick", {&WebPanel::kick, true}},
        {"privkeys", {&WebPanel::privkeys, false}},
        {"privkey_create", {&WebPanel::privkeyCreate, true}},
        {"privkey_revoke", {&WebPanel::privkeyRevoke, true}},
        {"bottokens", {&WebPanel::bottokens, false}},
        {"bottoken_create", {&WebPanel::bottokenCreate, true}},
        {"bottoken_revoke", {&WebPanel::bottokenRevoke, true}},
        {"vservers", {&WebPanel::vservers, false}},
        {"vserver_create", {&WebPanel::vserverCreate, true}},
        {"vserver_update", {&WebPanel::vserverUpdate, true}},
        {"vserver_delete", {&WebPanel::vserverDelete, true}},
        {"vserver_stop", {&WebPanel::vserverStop, true}},
        {"vserver_start", {&WebPanel::vserverStart, true}},
    };
    return table;
}

HttpResponse WebPanel::dashboard(const HttpRequest&) {
    // users and channels are summed over every virtual server. privkeys counts only unused keys
    // and bottokens only active tokens, and a count that throws shows 0 while the rest of the
    // dashboard is still answered.
    int64_t users = 0, channels = 0, privkeys = 0, bottokens = 0;
    json servers = json::array();
    if (server_ != nullptr) {
        for (const auto& vs : server_->listVirtualServers()) {
            // One config copy per virtual server, so name and maxSlots come from the same moment
            // even if an update is running.
            const VirtualServerConfig config = vs->config();
            const uint32_t online = vs->clientCount();
            servers.push_back(
                {{"id", vs->id()}, {"maxSlots", config.maxSlots}, {"name", config.name}, {"slots", online}});
            users += online;
            channels += static_cast<int64_t>(vs->channels().list().size());
        }
    }
    if (database_) {
        privkeys = countOrZero([&] {
            const auto keys = database_->ListPrivilegeKeys();
            return std::count_if(keys.begin(), keys.end(), [](const auto& k) { return !k.used; });
        });
        bottokens = countOrZero([&] {
            const auto tokens = database_->ListBotTokens();
            return std::count_if(tokens.begin(), tokens.end(), [](const auto& t) { return t.active; });
        });
    }
    return ok({{"bottokens", bottokens},
               {"channels", channels},
               {"privkeys", privkeys},
               {"users", users},
               {"vservers", servers}});
}

// Column arrays, one entry per sample, oldest first: what a chart draws without reshaping.
HttpResponse WebPanel::history(const HttpRequest& request) {
    if (server_ == nullptr || history_ == nullptr) return fail("History not available");
    const std::string* id = param(request, "vserver");
    if (id == nullptr) return fail("Missing vserver");
    const auto vsId = readId<uint16_t>(id);
    // A missing or unreadable value gives 60, and the result is kept between 1 and 1440. For
    // example, "0" becomes 1 and "5000" becomes 1440.
    const int minutes = std::clamp(readInt(param(request, "minutes")).value_or(60), 1, 24 * 60);
    // An unreadable id leaves samples empty and gets the same answer as an unknown virtual server.
    const auto samples = vsId ? history_->samples(*vsId, minutes) : std::nullopt;
    if (!samples) return fail("VS not found");

    // Built by hand, with keys in alphabetical order. Each column ends with a comma, and the
    // closing vserver field ends the object, where "}}" prints one brace. For example, two samples
    // with clients 3 and 4 give "clients":[3,4], and no samples give [].
    std::string out = "{";
    // The member pointer lets one lambda print any uint32_t field of HistorySample.
    const auto column = [&](std::string_view name, uint32_t HistorySample::*member) {
        fmt::format_to(std::back_inserter(out), "\"{}\":[", name);
        for (size_t i = 0; i < samples->size(); ++i) {
            fmt::format_to(std::back_inserter(out), "{}{}", i == 0 ? "" : ",", (*samples)[i].*member);
        }
        out += "],";
    };
    column("botEvents", &HistorySample::botEvents);
    column("chatMessages", &HistorySample::chatMessages);
    column("clients", &HistorySample::clients);
    column("failedLogins", &HistorySample::failedLogins);
    // Written between failedLogins and logins to keep the alphabetical order of the keys.
    fmt::format_to(std::back_inserter(out), "\"interval\":{},", history_->intervalSeconds());
    column("logins", &HistorySample::logins);
    column("time", &HistorySample::time);
    column("voiceDropped", &HistorySample::voiceDropped);
    column("voiceRelayed", &HistorySample::voiceRelayed);
    fmt::format_to(std::back_inserter(out), "\"vserver\":{}}}", *vsId);
    return jsonResponse(WebPanel::jsonOk(out));
}

HttpResponse WebPanel::users(const HttpRequest&) {
    if (server_ == nullptr) return fail("Server not available");
    json list = json::array();
    for (const auto& vs : server_->listVirtualServers()) {
        std::unordered_map<uint16_t, std::string> channelNames;
        // The channel list is read once per virtual server. A client whose channel id is not in
        // that list at that moment gets an empty channelName.
        for (auto& c : vs->channels().list()) channelNames.emplace(c.id, std::move(c.name));
        for (const auto& session : vs->listClients()) {
            // One info copy per client, so nickname and channelId come from the same moment.
            const ClientInfo info = session->info();
            const auto name = channelNames.find(info.channelId);
            list.push_back({{"channelId", info.channelId},
                            {"channelName", name == channelNames.end() ? std::string() : name->second},
                            {"clientId", session->clientId()},
                            {"ip", session->remoteAddress()},
                            {"nickname", info.nickname},
                            {"vsId", vs->id()}});
        }
    }
    return ok(list);
}

HttpResponse WebPanel::channels(const HttpRequest&) {
    if (server_ == nullptr) return fail("Server not available");
    json list = json::array();
    for (const auto& vs : server_->listVirtualServers()) {
        auto rows = vs->channels().list();
        // Channels are sorted by id within each virtual server, and servers follow
        // listVirtualServers order. memberCount is asked per channel, so userCount may be read
        // later than the list itself.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        for (const auto& c : rows) {
            list.push_back({{"id", c.id},
                            {"maxUsers", c.maxUsers},
                            {"name", c.name},
                            {"type", c.channelType},
                            {"userCount", vs->channels().memberCount(c.id)},
                            {"vsId", vs->id()}});
        }
    }
    return ok(list);
}

HttpResponse WebPanel::kick(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const std::string* clientId = field(request, "clientId");
    if (clientId == nullptr) return fail("Missing clientId");
    // An absent reason becomes "Kicked by admin", but a present empty reason stays empty, because
    // this uses field rather than fieldOr.
    const std::string reason = field(request, "reason") != nullptr ? *field(request, "reason") : "Kicked by admin";
    if (const auto id = readId<uint32_t>(clientId)) {
        // Each virtual server is tried in turn with actor 0, the server itself, stopping at the
        // first one whose kick succeeds. An unreadable id and a kick that no server performs get
        // the same failure.
        for (const auto& vs : server_->listVirtualServers()) {
            if (vs->kick(*id, 0, reason)) {
                log(LogLevel::INFO, "[WebPanel] Client {} kicked: {}", *id, reason);
                return ok();
            }
        }
    }
    return fail("User not found or kick failed");
}

HttpResponse WebPanel::privkeys(const HttpRequest&) {
    if (!database_) return fail("Database not available");
    json list = json::array();
    for (const auto& key : database_->ListPrivilegeKeys()) list.push_back(keyObject(key));
    return ok(list);
}

HttpResponse WebPanel::privkeyCreate(const HttpRequest& request) {
    if (!database_) return fail("Database not available");
    DB::PrivilegeKey key;
    key.token = privilegeKeyToken();
    key.type = fieldOr(request, "type", "serveradmin");
    // Any other type, including an empty one, becomes serveradmin; for example, "owner" is stored
    // as serveradmin.
    if (key.type != "admin" && key.type != "mod") key.type = "serveradmin";
    if (const std::string* description = field(request, "description")) key.description = cut(*description, 128);
    database_->CreatePrivilegeKey(key);
    // The log names only the type; the token itself appears only in the answer.
    log(LogLevel::INFO, "[WebPanel] Privilege key created (type={})", key.type);
    return ok({{"token", key.token}});
}

HttpResponse WebPanel::privkeyRevoke(const HttpRequest& request) {
    if (!database_) return fail("Database not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    // A negative id names nothing, because readId accepts no sign.
    if (const auto keyId = readId<int64_t>(id)) database_->RevokePrivilegeKey(*keyId);
    return ok();
}

HttpResponse WebPanel::bottokens(const HttpRequest&) {
    if (!database_) return fail("Database not available");
    json list = json::array();
    for (const auto& token : database_->ListBotTokens()) list.push_back(botTokenObject(token));
    return ok(list);
}

HttpResponse WebPanel::bottokenCreate(const HttpRequest& request) {
    if (!database_) return fail("Database not available");
    DB::BotToken token;
    token.token = "sghk_" + sessionToken();
    // A missing or empty name becomes "Panel Bot", and the name is cut to 64 bytes. The
    // permissions and active values below are fixed for every token made here.
    token.bot_name = cut(fieldOr(request, "bot_name", "Panel Bot"), 64);
    if (const std::string* description = field(request, "description")) token.description = cut(*description, 128);
    token.permissions = 255;
    token.active = true;
    database_->SaveBotToken(token);
    log(LogLevel::INFO, "[WebPanel] Bot token created: name='{}'", token.bot_name);
    return ok({{"name", token.bot_name}, {"token", token.token}});
}

HttpResponse WebPanel::bottokenRevoke(const HttpRequest& request) {
    if (!database_) return fail("Database not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    if (const auto tokenId = readId<int64_t>(id)) database_->DeleteBotToken(*tokenId);
    return ok();
}

HttpResponse WebPanel::vservers(const HttpRequest&) {
    if (server_ == nullptr) return fail("Server not available");
    json list = json::array();
    for (const auto& vs : server_->listVirtualServers()) {
        const VirtualServerConfig c = vs->config();
        // One config copy per virtual server; online and running are read separately from it.
        list.push_back({{"dbPath", c.dbPath},
                        {"id", c.id},
                        {"maxSlots", c.maxSlots},
                        {"name", c.name},
                        {"online", vs->clientCount()},
                        {"running", vs->running()},
                        {"serverKey", c.serverKey},
                        {"serverPassword", c.serverPassword},
                        {"tcpPort", c.tcpPort},
                        {"welcomeMessage", c.welcomeMessage}});
    }
    return ok(list);
}

HttpResponse WebPanel::vserverCreate(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const auto existing = server_->listVirtualServers();
    // Tells whether any virtual server in the list taken above gives value through the accessor
    // member.
    const auto taken = [&](auto member, auto value) {
        return std::any_of(existing.begin(), existing.end(), [&](const auto& vs) { return member(*vs) == value; });
    };
    VirtualServerConfig config;
    config.id = 1;
    while (taken([](const VirtualServer& vs) { return vs.id(); }, config.id)) ++config.id;
    config.name = fieldOr(request, "name", "Virtual Server " + std::to_string(config.id));
    // A missing or unreadable value gives 32.
    config.maxSlots = readInt(field(request, "maxSlots")).value_or(32);
    config.serverKey = fieldOr(request, "serverKey", "");
    config.serverPassword = fieldOr(request, "serverPassword", "");
    config.welcomeMessage = fieldOr(request, "welcomeMessage", "Welcome!");
    // The default path uses the chosen id; for example, id 3 gives ./data/vs_3.db.
    config.dbPath = fieldOr(request, "dbPath", "./data/vs_" + std::to_string(config.id) + ".db");
    const auto port = readInt(field(request, "tcpPort"));
    // A port from 1 to 65535 is used as given, and createVirtualServer alone decides whether it is
    // free. Otherwise the first port from 9990 upward that no existing configuration holds is
    // taken; for example, with 9990 and 9991 in use it picks 9992.
    if (port && *port > 0 && *port <= 65535) {
        config.tcpPort = static_cast<uint16_t>(*port);
    } else {
        config.tcpPort = 9990;
        while (taken([](const VirtualServer& vs) { return vs.config().tcpPort; }, config.tcpPort)) ++config.tcpPort;
    }
    // The configuration is saved only after creation has succeeded.
    if (!server_->createVirtualServer(config)) {
        return fail("Failed to create VS \xE2\x80\x93 port " + std::to_string(config.tcpPort) +
                    " may already be in use");
    }
    server_->saveVServersToConfig();
    return ok({{"id", config.id}, {"tcpPort", config.tcpPort}});
}

HttpResponse WebPanel::vserverUpdate(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    const auto vsId = readId<uint16_t>(id);
    const auto vs = vsId ? server_->findVirtualServer(*vsId) : nullptr;
    if (!vs) return fail("VS not found");
    // Starts from the current copy. Absent or empty fields keep their current value, so an empty
    // serverPassword leaves the old password, and an unreadable maxSlots keeps the current count.
    VirtualServerConfig config = vs->config();
    config.name = fieldOr(request, "name", config.name);
    config.serverKey = fieldOr(request, "serverKey", config.serverKey);
    config.serverPassword = fieldOr(request, "serverPassword", config.serverPassword);
    config.welcomeMessage = fieldOr(request, "welcomeMessage", config.welcomeMessage);
    config.maxSlots = readInt(field(request, "maxSlots")).value_or(config.maxSlots);
    vs->updateConfig(config);
    // Saved after the running virtual server has taken the change.
    server_->saveVServersToConfig();
    log(LogLevel::INFO, "[WebPanel] VS {} updated", config.id);
    return ok();
}

HttpResponse WebPanel::vserverDelete(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    const auto vsId = readId<uint16_t>(id);
    // An unreadable id gets the same answer as an unknown one. The configuration is saved only
    // after a removal that succeeded.
    if (!vsId || !server_->removeVirtualServer(*vsId)) return fail("VS not found");
    server_->saveVServersToConfig();
    return ok();
}

HttpResponse WebPanel::vserverStop(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    const auto vsId = readId<uint16_t>(id);
    // Unlike create, update and delete, neither stop nor start calls saveVServersToConfig.
    if (!vsId || !server_->pauseVirtualServer(*vsId)) return fail("VS not found or already stopped");
    return ok();
}

HttpResponse WebPanel::vserverStart(const HttpRequest& request) {
    if (server_ == nullptr) return fail("Server not available");
    const std::string* id = field(request, "id");
    if (id == nullptr) return fail("Missing id");
    const auto vsId = readId<uint16_t>(id);
    // One message covers an unknown or unreadable id as well as a resume that failed.
    if (!vsId || !server_->resumeVirtualServer(*vsId)) return fail("VS not found or port already in use");
    return ok();
}

}  // namespace Brimwell
