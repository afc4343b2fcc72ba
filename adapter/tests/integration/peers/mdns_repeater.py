#!/usr/bin/python3
"""Announces one _corvane._tcp instance ("Repeater") COUNT times in a row, every announcement the same, then one
other instance ("Marker"). The packets are written here byte by byte, independently of the Adapter's own writer.

usage: mdns_repeater.py ADDRESS COUNT
"""
import socket
import struct
import sys
import time

GROUP = ("224.0.0.251", 5353)


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, rdata, flush=True):
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001 if flush else 1, ttl, len(rdata)) + rdata


def announcement(instance, host, address, port, fingerprint):
    full = instance + "._corvane._tcp.local."
    txt = b"".join(bytes([len(s)]) + s for s in [b"fingerprint=" + fingerprint.encode(), b"label=" + instance.encode()])
    records = [
        record("_corvane._tcp.local.", 12, 4500, name(full), flush=False),
        record(full, 33, 4500, struct.pack(">HHH", 0, 0, port) + name(host)),
        record(full, 16, 4500, txt),
        record(host, 1, 4500, socket.inet_aton(address)),
    ]
    return struct.pack(">6H", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def main():
    address, count = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((address, 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    repeat = announcement("Repeater", "repeater.local.", address, 5001, "sha256:" + "1" * 64)
    for _ in range(count):
        sock.sendto(repeat, GROUP)
        time.sleep(0.02)
    sock.sendto(announcement("Marker", "marker.local.", address, 5002, "sha256:" + "2" * 64), GROUP)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
