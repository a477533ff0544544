// The client request handlers, one file per domain. Each reads its fields, calls the
// VirtualServer (or Server) operation and replies; the request table has already applied the
// gate and the access rule. Called on the worker that runs the session's frames.
#pragma once

namespace Brimwell {

class ClientSession;
class PacketReader;
class Server;
class VirtualServer;

namespace Requests {

// Secret checks (server password and key, privilege keys, account and channel passwords):
// whether the sender's address may have one checked now, and a failed one counted against it.
// A session without a hosting Server has no budget.
bool maySpendSecretCheck(ClientSession& session);
void secretCheckFailed(ClientSession& session);

// Session: greeting, login, presence bytes.
void hello(ClientSession& session, PacketReader& reader);
void auth(ClientSession& session, PacketReader& reader);
void pong(ClientSession& session, PacketReader& reader);
void voiceFlags(ClientSession& session, PacketReader& reader);
void clientStatus(ClientSession& session, PacketReader& reader);

// Channels.
void channelJoin(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelLeave(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelDelete(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelReorder(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Chat.
void chatSend(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void chatDelete(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void directMessageSend(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Moderation and roles.
void kick(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void ban(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void moveClient(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void serverMute(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void setRole(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Channel dashboards.
void channelContentRequest(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelContentUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void channelReaction(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Server settings.
void serverSettingsUpdate(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Files and profile text.
void fileUpload(ClientSession& session, Server& server, PacketReader& reader);
void fileDownload(ClientSession& session, Server& server, PacketReader& reader);
void clientProfileText(ClientSession& session, PacketReader& reader);

// Privilege keys.
void privilegeKeyRedeem(ClientSession& session, PacketReader& reader);
void privilegeKeyCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void privilegeKeyRevoke(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void privilegeKeyListRequest(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Bot tokens.
void botTokenListRequest(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void botTokenCreate(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void botTokenRevoke(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Registered accounts.
void accountRegister(ClientSession& session, VirtualServer& vs, PacketReader& reader);
void accountLogin(ClientSession& session, VirtualServer& vs, PacketReader& reader);

// Hosting.
void virtualServerListRequest(ClientSession& session, Server& server, PacketReader& reader);
void virtualServerStop(ClientSession& session, Server& server, PacketReader& reader);
void virtualServerStart(ClientSession& session, Server& server, PacketReader& reader);
void pluginListRequest(ClientSession& session, VirtualServer& vs, PacketReader& reader);

}  // namespace Requests
}  // namespace Brimwell
