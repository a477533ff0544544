// File requests: uploads into the shared files directory, downloads by name, and the
// client's profile text.
#include "base/Logger.h"
#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "server/requests/Requests.h"
#include "vserver/FileStore.h"
#include "vserver/Limits.h"
#include "vserver/VirtualServer.h"

namespace Brimwell::Requests {

namespace {

// Only ASCII A to Z are lowered and other bytes stay as they are, so "PNG" and "png" match the
// same allowed extension.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

void fileUpload(ClientSession& session, Server& server, PacketReader& reader) {
    const std::string extension = asciiLower(reader.readString());
    const uint32_t size = reader.readU32();
    const auto reply = [&](bool ok, std::string_view text) {
        session.send(PacketWriter(code(MessageType::FileUploadResult)).writeU8(ok ? 1 : 0).writeString(text).build());
    };
    // The declared size is checked before any content is read. A size of zero, one over
    // kMaxUploadBytes, or a disallowed extension is refused with the same text.
    if (!FileStore::allowedExtension(extension) || size == 0 || size > FileStore::kMaxUploadBytes) {
        reply(false, "Invalid file type or size");
        return;
    }
    // Reads exactly the declared number of bytes.
    const std::span<const uint8_t> content = reader.readBytes(size);
    // On success store yields the stored name, which becomes the success reply's text.
    const auto name = server.fileStore().store(extension, content, session.clientId());
    if (!name) {
        reply(false, "Server write error");
        return;
    }
    log(LogLevel::INFO, "Client {} uploaded file: {} ({} bytes)", session.clientId(), *name, size);
    reply(true, *name);
}

void fileDownload(ClientSession& session, Server& server, PacketReader& reader) {
    const std::string name = reader.readString();
    // The reply must fit one frame: name, ok, length, then the bytes.
    const uint64_t room = kMaxPayload - (2 + name.size() + 1 + 4);
    const auto content = server.fileStore().load(name, room);
    PacketWriter reply(code(MessageType::FileDownloadResult));
    reply.writeString(name);
    // When load yields nothing, the reply is the name followed by ok byte 0 and no length.
    if (!content) {
        session.send(reply.writeU8(0).build());
        return;
    }
    reply.writeU8(1).writeU32(static_cast<uint32_t>(content->size())).writeBytes(content->data(), content->size());
    session.send(reply.build());
}

void clientProfileText(ClientSession& session, PacketReader& reader) {
    const std::string text = reader.readString();
    // Oversized text is only logged; the client gets no reply and its info stays unchanged.
    if (text.size() > kMaxProfileText) {
        log(LogLevel::WARN, "Client {}: profile text of {} bytes refused (max {})", session.clientId(), text.size(),
            kMaxProfileText);
        return;
    }
    session.updateInfo([&](ClientInfo& info) { info.profileText = text; });
    // The session's info is updated first. The broadcast happens only while the session is
    // attached to a virtual server.
    if (const auto vs = session.virtualServer()) {
        vs->broadcast(
            PacketWriter(code(MessageType::ClientProfileText)).writeU32(session.clientId()).writeString(text).build(),
            0);
    }
}

}  // namespace Brimwell::Requests
