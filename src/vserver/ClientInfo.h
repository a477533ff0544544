// ClientInfo: the record of one client (or bot user) and its wire form.
// Plain value; a session guards its own copy with its info mutex.
#pragma once

#include <cstdint>
#include <string>

namespace Brimwell {

class PacketWriter;

struct ClientInfo {
    uint32_t clientId = 0;
    uint16_t virtualServerId = 0;
    uint16_t channelId = 0;
    std::string nickname;
    uint8_t role = 0;
    uint8_t voiceFlags = 0;
    uint32_t pingMs = 0;
    std::string authExtra1;
    std::string authExtra2;
    uint8_t statusByte = 0;
    std::string profileText;
    bool isBot = false;
    std::string botDescription;

    void writeTo(PacketWriter& writer) const;
};

}  // namespace Brimwell
