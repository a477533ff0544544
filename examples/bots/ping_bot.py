#!/usr/bin/env python3
"""A small Brimwell bot: prints every event as one line of JSON and answers "!ping" with "pong".

Usage: ping_bot.py TOKEN [HOST] [PORT]      (defaults: 127.0.0.1, 9989)
Standard library only.
"""
import json
import socket
import struct
import sys

MAGIC = 0x42575343
HEADER = struct.Struct("<IBHIB")  # magic, version, type, payload length, flags

BOT_AUTH, BOT_AUTH_RESULT, BOT_EVENT, BOT_COMMAND, BOT_COMMAND_RESULT = 0xD0, 0xD1, 0xD2, 0xD3, 0xD4
EVT_CHAT_MESSAGE = 3
CMD_SEND_TEXT = 1


def codec_string(text):
    data = text.encode("utf-8")
    return struct.pack("<H", len(data)) + data


def frame(msg_type, payload):
    return HEADER.pack(MAGIC, 1, msg_type, len(payload), 0) + payload


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("server closed the connection")
        data += chunk
    return data


def read_frame(sock):
    magic, version, msg_type, length, _flags = HEADER.unpack(read_exact(sock, HEADER.size))
    if magic != MAGIC or version != 1:
        raise ConnectionError("not a Brimwell frame")
    return msg_type, read_exact(sock, length)


def read_string(payload, offset):
    (length,) = struct.unpack_from("<H", payload, offset)
    start = offset + 2
    return payload[start:start + length].decode("utf-8", "replace"), start + length


def send_text(sock, channel_id, text):
    # The server reads arguments by their exact text, and string values cannot hold a quote.
    args = '{"text":"%s","channelId":%d}' % (text.replace('"', "'"), channel_id)
    sock.sendall(frame(BOT_COMMAND, struct.pack("<B", CMD_SEND_TEXT) + codec_string(args)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    token = sys.argv[1]
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 9989

    with socket.create_connection((host, port)) as sock:
        sock.sendall(frame(BOT_AUTH, codec_string(token)))
        msg_type, payload = read_frame(sock)
        if msg_type != BOT_AUTH_RESULT:
            sys.exit("unexpected first frame 0x%02X" % msg_type)
        (status,) = struct.unpack_from("<H", payload)
        text, _ = read_string(payload, 2)
        print(text, file=sys.stderr, flush=True)
        if status != 0:
            sys.exit(1)

        while True:
            msg_type, payload = read_frame(sock)
            if msg_type == BOT_EVENT:
                code = payload[0]
                event, _ = read_string(payload, 1)
                body = json.loads(event)
                print(json.dumps({"event": code, **body}), flush=True)
                if code == EVT_CHAT_MESSAGE and body.get("text", "").strip() == "!ping":
                    send_text(sock, body["channelId"], "pong")
            elif msg_type == BOT_COMMAND_RESULT:
                (status,) = struct.unpack_from("<H", payload)
                if status != 0:
                    result, _ = read_string(payload, 2)
                    print("command failed: %d %s" % (status, result), file=sys.stderr, flush=True)


if __name__ == "__main__":
    try:
        main()
    except (ConnectionError, KeyboardInterrupt) as error:
        sys.exit(str(error) or 0)
