// Channel dashboards: the reaction edit of a stored document. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Brimwell {

// A document is sent as one wire string, so it can be no larger.
inline constexpr size_t kMaxChannelContentBytes = 0xFFFF;
inline constexpr size_t kMaxReactionEmojiBytes = 32;
// Deeper documents are treated as unparsable: serialising them recurses once per level.
inline constexpr size_t kMaxChannelContentDepth = 512;

enum class ReactionOutcome {
    Unchanged,   // no such post, no "posts" array, or a refused post id / emoji
    Toggled,     // `document` is the edited document to store
    Unreadable,  // the stored document or a post id did not read as JSON; see `error`
    Unwritable,  // the edited document could not be serialised; see `error`
};

struct ReactionEdit {
    ReactionOutcome outcome = ReactionOutcome::Unchanged;
    std::string document;            // compact serialisation
    std::vector<uint32_t> reactors;  // the integer ids now reacting with the emoji, in order
    std::string error;
};

// Toggles `clientId` in posts[id == postId].reactions[emoji] of `stored`. Never throws.
ReactionEdit toggleReaction(std::string_view stored, std::string_view postId, std::string_view emoji,
                            uint32_t clientId);

}  // namespace Brimwell
