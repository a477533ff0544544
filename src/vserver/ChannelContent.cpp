// Channel dashboards: reading, replacing and reacting to a channel's stored document.
#include "vserver/ChannelContent.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/Logger.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

namespace Brimwell {

namespace {

// Object member order is kept as the clients wrote it.
using Json = nlohmann::ordered_json;

// Deepest bracket nesting outside strings; stops counting past `limit`.
size_t nestingDepth(std::string_view text, size_t limit) {
    // Scans the text once, tracking whether it is inside a string and whether the last character
    // was an escape. Example: ["{\"x\":\"[[\"}"] yields 2, because the brackets inside the string
    // are not counted.
    size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A new deepest level is recorded; once it exceeds limit the scan stops at once, and
            // the returned value is then always above limit.
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer at depth 0 is ignored, so stray closers cannot push depth below zero.
            --depth;
        }
    }
    return deepest;
}

// A JSON number may hold either an unsigned or a signed integer, so both are compared. Negative
// values and non-integers never match.
bool holdsId(const Json& element, uint32_t clientId) {
    if (element.is_number_unsigned()) return element.get<uint64_t>() == clientId;
    if (element.is_number_integer()) return element.get<int64_t>() == static_cast<int64_t>(clientId);
    return false;
}

// The value is cast to 32 bits, keeping only its low bits when it is larger.
uint32_t asClientId(const Json& element) {
    return element.is_number_unsigned() ? static_cast<uint32_t>(element.get<uint64_t>())
                                        : static_cast<uint32_t>(element.get<int64_t>());
}

}  // namespace

// Toggles clientId in the post's list of ids for emoji. The edited document and the remaining
// reactors come back only on Toggled. Invalid arguments, a missing posts array and an unknown post
// return the edit as it was constructed.
ReactionEdit toggleReaction(std::string_view stored, std::string_view postId, std::string_view emoji,
                            uint32_t clientId) {
    ReactionEdit edit;
    if (postId.empty() || emoji.empty() || emoji.size() > kMaxReactionEmojiBytes) return edit;

    // Stored JSON that is not an object is swapped for an empty object. That object has no posts
    // array, so the call ends below without a change.
    Json doc = Json::object();
    if (!stored.empty()) {
        try {
            // The depth is checked before parsing, to bound how deep the parser goes. The
            // exception it throws lands in the same catch and is reported as Unreadable.
            if (nestingDepth(stored, kMaxChannelContentDepth) > kMaxChannelContentDepth) {
                throw std::runtime_error("nesting deeper than " + std::to_string(kMaxChannelContentDepth) + " levels");
            }
            Json parsed = Json::parse(stored);
            if (parsed.is_object()) doc = std::move(parsed);
        } catch (const std::exception& e) {
            edit.outcome = ReactionOutcome::Unreadable;
            edit.error = e.what();
            return edit;
        }
    }

    const auto posts = doc.find("posts");
    // With no posts array there is nothing to toggle.
    if (posts == doc.end() || !posts->is_array()) return edit;

    Json* post = nullptr;
    try {
        for (Json& candidate : *posts) {
            // value() throws when a post's id exists but is not a string, which is why the search
            // sits inside a try.
            if (candidate.is_object() && candidate.value("id", std::string()) == postId) {
                post = &candidate;
                break;
            }
        }
    } catch (const std::exception& e) {
        edit.outcome = ReactionOutcome::Unreadable;
        edit.error = e.what();
        return edit;
    }
    if (post == nullptr) return edit;

    // operator[] creates the reactions object when it is missing. A non-object value there is
    // replaced, and likewise a non-array list for this emoji.
    Json& reactions = (*post)["reactions"];
    if (!reactions.is_object()) reactions = Json::object();
    const std::string key(emoji);
    Json& ids = reactions[key];
    if (!ids.is_array()) ids = Json::array();

    bool removed = false;
    // Example: with the list [7,9], client 9 leaves [7], while client 3 gives [7,9,3]. Only the
    // first matching entry is removed.
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        if (holdsId(*it, clientId)) {
            ids.erase(it);
            removed = true;
            break;
        }
    }
    if (!removed) ids.push_back(clientId);

    // An emptied emoji key is dropped, though the reactions object itself stays, possibly empty.
    if (ids.empty()) {
        reactions.erase(key);
    } else {
        // Only integer entries are reported as reactors. Other entries stay in the document but
        // are not announced.
        for (const Json& element : ids) {
            if (element.is_number_integer()) edit.reactors.push_back(asClientId(element));
        }
    }

    try {
        // dump() throws on a string that is not valid UTF-8, such as a bad emoji key.
        edit.document = doc.dump();
    } catch (const std::exception& e) {  // an emoji that is not UTF-8 cannot be a member name
        edit.outcome = ReactionOutcome::Unwritable;
        edit.error = e.what();
        edit.reactors.clear();
        return edit;
    }
    edit.outcome = ReactionOutcome::Toggled;
    return edit;
}

// ---- virtual-server operations --------------------------------------------------------------

std::optional<std::string> VirtualServer::getChannelContent(uint16_t channelId) {
    // Only an unknown channel gives nullopt. A missing database, a missing document and a failed
    // read all give an empty string.
    if (!channels_.find(channelId)) return std::nullopt;
    if (!database_) return std::string();
    try {
        return database_->GetChannelContent(channelId).value_or(std::string());
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[ChannelContent] GetChannelContent({}) failed: {}", channelId, e.what());
        return std::string();
    }
}

bool VirtualServer::updateChannelContent(uint32_t actorId, uint16_t channelId, const std::string& document) {
    // The permission is checked first, and only a denial is logged. The size check comes before
    // any database write.
    if (!hasPermission(actorId, EDIT_CHANNELS)) {
        log(LogLevel::WARN, "[VServer {}] Client {} denied: EDIT_CHANNELS (channel content)", config_.id, actorId);
        return false;
    }
    if (!channels_.find(channelId)) return false;
    if (document.size() > kMaxChannelContentBytes) {
        log(LogLevel::WARN, "[ChannelContent] Update for channel {} rejected: {} bytes > {} max", channelId,
            document.size(), kMaxChannelContentBytes);
        return false;
    }
    if (!database_) return false;

    // Stored and announced in one turn, so the last document announced is the one stored.
    std::lock_guard turn(contentMutex_);
    try {
        database_->SetChannelContent(channelId, document);
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "[ChannelContent] SetChannelContent({}) failed: {}", channelId, e.what());
        return false;
    }
    broadcast(PacketWriter(code(MessageType::ChannelContent)).writeU16(channelId).writeString(document).build(), 0);
    return true;
}

bool VirtualServer::toggleChannelReaction(uint32_t clientId, uint16_t channelId, const std::string& postId,
                                          const std::string& emoji) {
    if (postId.empty() || emoji.empty() || emoji.size() > kMaxReactionEmojiBytes) return false;
    if (!channels_.find(channelId) || !database_) return false;

    // The same turn as updateChannelContent makes read, edit, store and broadcast one step, so
    // concurrent toggles and updates cannot overwrite each other.
    std::lock_guard turn(contentMutex_);
    std::string stored;
    try {
        stored = database_->GetChannelContent(channelId).value_or(std::string());
    } catch (const std::exception& e) {
        log(LogLevel::WARN, "[ChannelContent] GetChannelContent({}) failed: {}", channelId, e.what());
        return false;
    }

    const ReactionEdit edit = toggleReaction(stored, postId, emoji, clientId);
    switch (edit.outcome) {
        case ReactionOutcome::Unchanged: return false;
        case ReactionOutcome::Unreadable:
            log(LogLevel::WARN, "[ChannelReaction] Failed to parse content for channel {}: {}", channelId, edit.error);
            return false;
        case ReactionOutcome::Unwritable:
            log(LogLevel::ERROR, "[ChannelReaction] Persist failed for channel {} post {}: {}", channelId, postId,
                edit.error);
            return false;
        case ReactionOutcome::Toggled: break;
    }
    // The size is checked again after the edit, because adding an id can push a document past the
    // limit.
    if (edit.document.size() > kMaxChannelContentBytes) {
        log(LogLevel::WARN, "[ChannelContent] Update for channel {} rejected: {} bytes > {} max", channelId,
            edit.document.size(), kMaxChannelContentBytes);
        return false;
    }
    try {
        database_->SetChannelContent(channelId, edit.document);
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "[ChannelReaction] Persist failed for channel {} post {}: {}", channelId, postId,
            e.what());
        return false;
    }

    PacketWriter update(code(MessageType::ChannelReactionUpdate));
    const auto count = static_cast<uint32_t>(edit.reactors.size());
    // The reactor count is written twice, first as 32 bits and then as 16 bits, followed by one
    // 32-bit id per reactor.
    update.writeU16(channelId).writeString(postId).writeString(emoji).writeU32(count).writeU16(
        static_cast<uint16_t>(count));
    for (const uint32_t id : edit.reactors) update.writeU32(id);
    broadcast(update.build(), 0);
    return true;
}

}  // namespace Brimwell
