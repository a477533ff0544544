// The reaction toggle on arbitrary stored documents. Input: u8 emoji length, u8 post id
// length, u32 client id, emoji, post id, then the document. It must never throw; when it
// toggles, the result must parse, differ from the input only in that post's "reactions", and
// report exactly the integer ids left under the emoji.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vserver/ChannelContent.h"

using namespace Brimwell;
using Json = nlohmann::ordered_json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The first object post whose "id" is the string `postId`, or null.
Json* findPost(Json& doc, std::string_view postId) {
    for (Json& post : doc["posts"]) {
        if (!post.is_object()) continue;
        const auto id = post.find("id");
        if (id != post.end() && id->is_string() && id->get_ref<const std::string&>() == postId) return &post;
    }
    return nullptr;
}

size_t countId(const Json& array, uint32_t clientId) {
    size_t n = 0;
    for (const Json& e : array) {
        if (e.is_number_unsigned() ? e.get<uint64_t>() == clientId
                                   : e.is_number_integer() && e.get<int64_t>() == static_cast<int64_t>(clientId)) {
            ++n;
        }
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const size_t emojiLength = data[0] % 40, postLength = data[1] % 16;
    const uint32_t clientId =
        uint32_t(data[2]) | uint32_t(data[3]) << 8 | uint32_t(data[4]) << 16 | uint32_t(data[5]) << 24;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);
    if (rest.size() < emojiLength + postLength) return 0;
    const std::string_view emoji = rest.substr(0, emojiLength);
    const std::string_view postId = rest.substr(emojiLength, postLength);
    const std::string_view stored = rest.substr(emojiLength + postLength);

    const ReactionEdit edit = toggleReaction(stored, postId, emoji, clientId);
    if (edit.outcome != ReactionOutcome::Toggled) {
        check(edit.document.empty() && edit.reactors.empty());
        return 0;
    }

    Json before = Json::parse(stored);
    Json after = Json::parse(edit.document);  // throws, hence crashes, on a corrupt result
    Json* oldPost = findPost(before, postId);
    Json* newPost = findPost(after, postId);
    check(oldPost != nullptr && newPost != nullptr);

    const std::string key(emoji);
    const Json oldReactions = oldPost->contains("reactions") && (*oldPost)["reactions"].is_object()
                                  ? (*oldPost)["reactions"]
                                  : Json::object();
    const Json oldIds = oldReactions.contains(key) && oldReactions[key].is_array() ? oldReactions[key] : Json::array();
    Json& newReactions = (*newPost)["reactions"];
    check(newReactions.is_object());
    const Json newIds = newReactions.contains(key) ? newReactions[key] : Json::array();
    check(newIds.is_array() && (newReactions.contains(key) == !newIds.empty()));

    const size_t had = countId(oldIds, clientId);
    check(countId(newIds, clientId) == (had > 0 ? had - 1 : 1));
    check(newIds.size() == (had > 0 ? oldIds.size() - 1 : oldIds.size() + 1));

    std::vector<uint32_t> reported;
    for (const Json& e : newIds) {
        if (e.is_number_integer())
            reported.push_back(e.is_number_unsigned() ? uint32_t(e.get<uint64_t>()) : uint32_t(e.get<int64_t>()));
    }
    check(reported == edit.reactors);

    // Every other emoji, and everything outside the reactions, is unchanged.
    Json otherOld = oldReactions, otherNew = newReactions;
    otherOld.erase(key);
    otherNew.erase(key);
    check(otherOld == otherNew);
    oldPost->erase("reactions");
    newPost->erase("reactions");
    check(before == after);
    return 0;
}
