/*
 * Converts between the database channel row and the in-memory ChannelInfo, one function per
 * direction, field by field. Reading narrows the row's integers with static_cast, so only the low
 * bits survive: a row id of 65537, if one were stored, would become channel 1.
 */
#include "vserver/ChannelRows.h"

namespace Brimwell {

// userCount stays 0 here, because ChannelTree::list fills it from the live member lists.
ChannelInfo channelFromRow(const DB::Channel& row) {
    ChannelInfo c;
    c.id = static_cast<uint16_t>(row.id);
    c.parentId = static_cast<uint16_t>(row.parent_id);
    c.name = row.name;
    c.description = row.description;
    c.password = row.password;
    c.hasPassword = row.has_password;
    c.maxUsers = static_cast<uint16_t>(row.max_users);
    c.sortOrder = static_cast<uint8_t>(row.sort_order);
    c.isPermanent = row.is_permanent;
    c.requiredRole = static_cast<uint8_t>(row.required_role);
    c.channelType = static_cast<uint8_t>(row.channel_type);
    c.logMode = row.log_mode;
    c.iconUrl = row.icon_url;
    c.bannerUrl = row.banner_url;
    c.textColor = row.text_color;
    c.messageCount = static_cast<uint32_t>(row.message_count);
    return c;
}

// userCount is not copied into the row, since it is live membership that list() computes and not
// stored state.
DB::Channel channelToRow(const ChannelInfo& c) {
    DB::Channel row;
    row.id = c.id;
    row.parent_id = c.parentId;
    row.name = c.name;
    row.description = c.description;
    row.password = c.password;
    row.max_users = c.maxUsers;
    row.sort_order = c.sortOrder;
    row.is_permanent = c.isPermanent;
    row.has_password = c.hasPassword;
    row.required_role = c.requiredRole;
    row.channel_type = c.channelType;
    row.log_mode = c.logMode;
    row.icon_url = c.iconUrl;
    row.banner_url = c.bannerUrl;
    row.text_color = c.textColor;
    row.message_count = c.messageCount;
    return row;
}

}  // namespace Brimwell
