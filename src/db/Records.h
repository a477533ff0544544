// Records exchanged with the database: plain values, one per table (ServerSettings is
// assembled from a key/value table). Any thread may create, copy and destroy them.
// Ids are SQLite row ids, times Unix seconds; 0 in a creation time means "now" on save.
#pragma once

#include <cstdint>
#include <string>

namespace Brimwell::DB {

struct User {
    int64_t id = 0;
    std::string nickname;
    std::string unique_identifier;
    int64_t created_at = 0;
    int32_t role = 0;
};

struct Channel {
    int64_t id = 0;
    int64_t parent_id = 0;  // 0 = root level
    std::string name;
    std::string description;
    std::string password;
    int32_t max_users = 0;
    int32_t sort_order = 0;
    bool is_permanent = true;
    bool has_password = false;
    int32_t required_role = 0;
    int32_t channel_type = 0;
    bool log_mode = false;
    std::string icon_url;
    std::string banner_url;
    std::string text_color;
    int64_t message_count = 0;  // written only by the message-count operations
};

// Messages counted in a channel since its stored count was last raised.
struct MessageCountIncrement {
    int64_t channel_id = 0;
    int64_t added = 0;
};

struct ServerGroup {
    int64_t id = 0;
    std::string name;
    int32_t priority = 0;
    int32_t default_perm = 0;  // bit mask, -1 = all bits
};

struct ChannelGroup {
    int64_t id = 0;
    std::string name;
    int32_t default_perm = 0;
};

struct Permission {
    int64_t id = 0;
    std::string target_type;  // 'servergroup', 'channelgroup' or 'user'
    int64_t target_id = 0;
    std::string permission_name;
    int32_t value = 0;
    int32_t priority = 0;
};

struct PrivilegeKey {
    int64_t id = 0;
    std::string token;
    std::string type;
    int64_t target_id = 0;
    int64_t created_at = 0;
    bool used = false;
    std::string description;
};

struct RegisteredUser {
    int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string password_hash;
    std::string session_token;
    int32_t role = 0;
    int64_t created_at = 0;
    int64_t last_login_at = 0;
};

struct PrivateMessage {
    int64_t id = 0;
    int64_t sender_user_id = 0;
    int64_t recv_user_id = 0;
    std::string sender_nick;
    std::string content;
    int64_t sent_at = 0;
    bool read_by_recv = false;
};

struct BotToken {
    int64_t id = 0;
    std::string token;
    std::string bot_name;
    std::string description;
    int32_t permissions = 0;
    bool active = true;
    int64_t created_at = 0;
    int64_t last_used_at = 0;
};

struct BanRecord {
    int64_t id = 0;
    std::string ip;
    std::string nickname;
    std::string reason;
    int64_t banned_by = 0;
    int64_t expires_at = 0;  // 0 = permanent
    int64_t created_at = 0;
};

struct ServerSettings {
    std::string name;
    std::string description;
    std::string icon_url;
    std::string banner_url;
    uint32_t accent_color = 0x3B82F6;  // 0xRRGGBB
    uint16_t notify_channel_id = 0;
    std::string welcome_message;
    uint16_t entry_channel_id = 1;
    std::string badge_config_json;
};

}  // namespace Brimwell::DB
