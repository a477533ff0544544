/*
 * Builds the Bot API's JSON texts by appending to strings by hand rather than through a JSON
 * library. Two `member` overloads each write one `"name":value` pair, and each public builder
 * joins pairs with commas inside braces. The two list builders make one object per client or
 * channel and pass it to ArrayText, which keeps the whole array under kMaxText by refusing entries
 * that would not fit. Member names are literals and are written unescaped; only string values go
 * through appendJsonEscaped.
 */
#include "botapi/BotJson.h"

#include <algorithm>
#include <vector>

#include "base/JsonText.h"
#include "server/ClientSession.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::BotJson {

namespace {

// Appends `"name":` then the value; numbers in decimal, strings escaped and quoted.
void member(std::string& out, std::string_view name, uint64_t value) {
    out += '"';
    out += name;
    out += "\":";
    // Unsigned values are written bare, and 16- and 32-bit ids widen to uint64_t here, so channel
    // 7 becomes `"channelId":7`.
    out += std::to_string(value);
}

void member(std::string& out, std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":\"";
    appendJsonEscaped(out, value);
    out += '"';
}

// Accumulates a JSON array whose text, closing bracket included, never exceeds kMaxText. A refused
// entry is simply missing from the array, and later smaller entries can still get in.
class ArrayText {
public:
    ArrayText() { text_ = "["; }
    // Adds `entry` when it still fits.
    void add(const std::string& entry) {
        // The sum counts a comma and the closing bracket for every entry, even the first, which
        // gets no comma. With text_ at 65000 bytes, a 534-byte entry needs 65000+1+534+1 = 65536 >
        // 65535 and is dropped.
        if (text_.size() + 1 + entry.size() + 1 > kMaxText) return;
        // A size above 1 means something already follows the opening "[", so a separator is
        // needed.
        if (text_.size() > 1) text_ += ',';
        text_ += entry;
    }
    // Moves text_ out, so finish is the last call on the object.
    std::string finish() { return std::move(text_) + "]"; }

private:
    std::string text_;
};

}  // namespace

std::string clientList(const VirtualServer& vs) {
    ArrayText array;
    // One buffer is reused across iterations, so its capacity carries over from client to client.
    std::string entry;
    for (const auto& session : vs.listClients()) {
        const ClientInfo info = session->info();
        entry = "{";
        member(entry, "clientId", info.clientId);
        entry += ',';
        member(entry, "nickname", info.nickname);
        entry += ',';
        member(entry, "channelId", info.channelId);
        entry += '}';
        array.add(entry);
    }
    return array.finish();
}

std::string channelList(const VirtualServer& vs) {
    auto channels = vs.channels().list();
    // Sorting by id makes the answer's order independent of the order channels().list() returns.
    std::sort(channels.begin(), channels.end(), [](const ChannelInfo& a, const ChannelInfo& b) { return a.id < b.id; });
    ArrayText array;
    std::string entry;
    for (const auto& channel : channels) {
        entry = "{";
        member(entry, "channelId", channel.id);
        entry += ',';
        member(entry, "name", channel.name);
        entry += ',';
        member(entry, "parentId", channel.parentId);
        entry += ',';
        member(entry, "userCount", channel.userCount);
        entry += '}';
        array.add(entry);
    }
    return array.finish();
}

// The message is escaped, so quotes or control bytes in it cannot break the object.
std::string failure(std::string_view message) {
    std::string out = "{\"ok\":false,";
    member(out, "error", message);
    return out += '}';
}

std::string clientEnteredChannel(uint32_t clientId, std::string_view nickname, uint16_t channelId) {
    std::string out = "{";
    member(out, "clientId", clientId);
    out += ',';
    member(out, "nickname", nickname);
    out += ',';
    member(out, "channelId", channelId);
    return out += '}';
}

std::string clientLeft(uint32_t clientId, std::string_view nickname) {
    std::string out = "{";
    member(out, "clientId", clientId);
    out += ',';
    member(out, "nickname", nickname);
    return out += '}';
}

std::string chatMessage(uint32_t clientId, uint16_t channelId, std::string_view nickname, std::string_view text) {
    std::string out;
    // The 64 bytes cover the member names, punctuation and two numbers; escaping can still grow
    // the text past the reserve.
    out.reserve(64 + nickname.size() + text.size());
    out += '{';
    member(out, "clientId", clientId);
    out += ',';
    member(out, "channelId", channelId);
    out += ',';
    member(out, "nickname", nickname);
    out += ',';
    member(out, "text", text);
    return out += '}';
}

std::string channelCreated(uint16_t channelId, std::string_view name, uint16_t parentId) {
    std::string out = "{";
    member(out, "channelId", channelId);
    out += ',';
    member(out, "name", name);
    out += ',';
    member(out, "parentId", parentId);
    return out += '}';
}

std::string channelDeleted(uint16_t channelId) {
    std::string out = "{";
    member(out, "channelId", channelId);
    return out += '}';
}

}  // namespace Brimwell::BotJson
