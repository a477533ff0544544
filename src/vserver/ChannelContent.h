// Channel dashboards: the reaction edit of a stored document (pure, any thread) and the turns
// that order one virtual server's content writes, so no read-modify-write loses another's
// change. ContentTurns is owned by its VirtualServer; a turn guards no other data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Brimwell {

inline constexpr size_t kMaxChannelContentBytes = 262144;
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

// First come, first served turns. No mutex is held while a turn runs: the holder may call the
// database and send; it must not wait for another turn.
class ContentTurns {
public:
    class Turn {
    public:
        explicit Turn(ContentTurns& owner);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ContentTurns& owner_;
    };

    Turn take() { return Turn(*this); }

private:
    std::mutex mutex_;
    std::condition_variable next_;
    uint64_t issued_ = 0;
    uint64_t serving_ = 0;
};

}  // namespace Brimwell
