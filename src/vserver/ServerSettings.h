// The wire form of a virtual server's settings record.
#pragma once

#include <cstdint>
#include <vector>

#include "db/Records.h"

namespace Brimwell {

class PacketReader;

std::vector<uint8_t> buildServerSettings(const DB::ServerSettings& settings);
// Reads the nine fields; the badge configuration only when bytes remain.
DB::ServerSettings readServerSettings(PacketReader& reader);

}  // namespace Brimwell
