// The message codes as raw numbers, written out independently of the server's enum so a
// changed code on the wire fails the tests instead of moving with them.
#pragma once

#include <cstdint>

namespace Brimwell::Test {

// Each handshake request is answered by the next code: Hello by HelloReply, Auth by AuthResult.
inline constexpr uint16_t kHello = 0x01, kHelloReply = 0x02, kAuth = 0x03, kAuthResult = 0x04;

// ChannelJoinResult is the frame that login() reads the burst up to.
inline constexpr uint16_t kChannelList = 0x20, kChannelCreate = 0x21, kChannelDelete = 0x22, kChannelUpdate = 0x23,
                          kChannelJoin = 0x24, kChannelJoinResult = 0x25, kChannelLeave = 0x26, kChannelReorder = 0x27;

// Client events; no code here is 0x35.
inline constexpr uint16_t kClientList = 0x30, kClientEnteredChannel = 0x31, kClientLeftChannel = 0x32,
                          kClientJoined = 0x33, kClientLeft = 0x34, kClientUpdated = 0x36;

inline constexpr uint16_t kVoiceFlags = 0x40, kClientStatus = 0x44, kClientProfileText = 0x45;

// Chat requests and the server's chat messages share their codes.
inline constexpr uint16_t kChatSend = 0x50, kChatMessage = 0x50, kChatDelete = 0x51, kChatDeleted = 0x51;

// Moderation requests; the numbering leaves 0x62, 0x65 and 0x66 out.
inline constexpr uint16_t kKick = 0x60, kBan = 0x61, kMoveClient = 0x63, kSetRole = 0x64, kServerMute = 0x67;

inline constexpr uint16_t kPrivilegeKeyRedeem = 0x70, kPrivilegeKeyResult = 0x71, kPrivilegeKeyCreate = 0x72,
                          kPrivilegeKeyRevoke = 0x73, kPrivilegeKeyListRequest = 0x74, kPrivilegeKeyList = 0x75;

// Each file request's result is the code one above it.
inline constexpr uint16_t kFileUpload = 0x80, kFileUploadResult = 0x81, kFileDownload = 0x82,
                          kFileDownloadResult = 0x83;

inline constexpr uint16_t kServerSettings = 0xA0, kServerSettingsUpdate = 0xA1;

// Bot tokens take 0xA5 to 0xA9 of the settings range; the list request and create are each
// answered one code higher.
inline constexpr uint16_t kBotTokenListRequest = 0xA5, kBotTokenList = 0xA6, kBotTokenCreate = 0xA7,
                          kBotTokenCreated = 0xA8, kBotTokenRevoke = 0xA9;

inline constexpr uint16_t kPluginListRequest = 0xAA, kPluginList = 0xAB, kVirtualServerListRequest = 0xAC,
                          kVirtualServerList = 0xAD, kVirtualServerStop = 0xAE, kVirtualServerStart = 0xAF;

// A sent direct message arrives as the code one above, and a content request is answered the same
// way.
inline constexpr uint16_t kDirectMessageSend = 0xB0, kDirectMessage = 0xB1, kChannelContentRequest = 0xB2,
                          kChannelContent = 0xB3, kChannelContentUpdate = 0xB4, kChannelReaction = 0xB5,
                          kChannelReactionUpdate = 0xB6, kChannelMessageCount = 0xB7;

inline constexpr uint16_t kAccountRegister = 0xC0, kAccountRegisterResult = 0xC1, kAccountLogin = 0xC2,
                          kAccountLoginResult = 0xC3, kRegistrationStatus = 0xC4;

// Bot codes pair alike: BotAuth with BotAuthResult, BotCommand with BotCommandResult.
inline constexpr uint16_t kBotAuth = 0xD0, kBotAuthResult = 0xD1, kBotEvent = 0xD2, kBotCommand = 0xD3,
                          kBotCommandResult = 0xD4;

// The texts of Error frames are what errorTextsOf collects.
inline constexpr uint16_t kPong = 0xF1, kError = 0xFF;

}  // namespace Brimwell::Test
