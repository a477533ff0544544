// The stored form of a channel and back: the two directions side by side, so a field added
// to one is not forgotten in the other. Pure; any thread.
#pragma once

#include "db/Records.h"
#include "vserver/ChannelTree.h"

namespace Brimwell {

// Ids, limits and counts keep their low bits, as the wire types demand.
ChannelInfo channelFromRow(const DB::Channel& row);
DB::Channel channelToRow(const ChannelInfo& channel);

}  // namespace Brimwell
