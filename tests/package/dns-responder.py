#!/usr/bin/env python3
"""A DNS server of the test bed, on UDP port 53 of each ADDRESS: it answers an A query for any name
under kelvo.test with the address that heard it (so the answer names the server), any other query
for such a name with no records, and the rest with NXDOMAIN. Each query heard is appended to LOG as
one line, "ADDRESS SOURCE NAME TYPE", before it is answered. Prints "ready" once it listens.
    dns-responder.py LOG ADDRESS..."""
import select
import socket
import struct
import sys

ZONE = "kelvo.test"
A, OPT = 1, 41
IP_FREEBIND = 15


def question(message):
    """The query's name, type and the offset after its question, or None."""
    labels, offset = [], 12
    while offset < len(message):
        length = message[offset]
        offset += 1
        if length == 0:
            if offset + 4 > len(message):
                return None
            kind = struct.unpack_from("!H", message, offset)[0]
            return ".".join(labels).lower(), kind, offset + 4
        if length > 63 or offset + length > len(message):
            return None
        labels.append(message[offset : offset + length].decode("ascii", "replace"))
        offset += length
    return None


def answer(message, address):
    if len(message) < 12:
        return None
    query_id, flags, count, _, _, additional = struct.unpack_from("!6H", message)
    parsed = question(message) if count == 1 and not flags & 0x8000 else None
    if parsed is None:
        return None
    name, kind, end = parsed
    ours = name == ZONE or name.endswith("." + ZONE)
    records = []
    if ours and kind == A:
        records.append(b"\xc0\x0c" + struct.pack("!HHIH", A, 1, 0, 4) + socket.inet_aton(address))
    # An EDNS query gets EDNS back, as resolvers expect of a server that understood it.
    extra = [b"\x00" + struct.pack("!HHIH", OPT, 1232, 0, 0)] if additional else []
    reply_flags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | (0 if ours else 3)
    header = struct.pack("!6H", query_id, reply_flags, 1, len(records), 0, len(extra))
    return name, kind, header + message[12:end] + b"".join(records) + b"".join(extra)


def main():
    log, addresses = sys.argv[1], sys.argv[2:]
    sockets = {}
    for address in addresses:
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
        server.bind((address, 53))
        sockets[server] = address
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select(list(sockets), [], [])
        for server in readable:
            message, source = server.recvfrom(4096)
            reply = answer(message, sockets[server])
            if reply is None:
                continue
            name, kind, data = reply
            with open(log, "a") as heard:
                heard.write(f"{sockets[server]} {source[0]} {name} {kind}\n")
            server.sendto(data, source)


main()
