#!/usr/bin/python3
"""Floods the group from one address with COUNT made-up _corvane._tcp instances, every one with the largest TTL and
an address of its own, announced again and again with a new port each round until SECONDS have passed. Prints
"ROUNDS <n>" at the end. The packets are written here byte by byte, independently of the Adapter's own writer.

usage: mdns_flooder.py ADDRESS COUNT SECONDS
"""
import socket
import struct
import sys
import time

GROUP = ("224.0.0.251", 5353)
MAX_TTL = 0xFFFFFFFF


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, rdata, flush=True):
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001 if flush else 1, ttl, len(rdata)) + rdata


def announcement(i, port):
    instance = "Fake %d" % i
    host = "fake-%d.local." % i
    full = instance + "._corvane._tcp.local."
    fingerprint = "sha256:%064x" % (i + 1)
    address = "10.66.%d.%d" % (i // 250, i % 250 + 1)
    txt = b"".join(bytes([len(s)]) + s for s in [b"fingerprint=" + fingerprint.encode(), b"label=" + instance.encode()])
    records = [
        record("_corvane._tcp.local.", 12, MAX_TTL, name(full), flush=False),
        record(full, 33, MAX_TTL, struct.pack(">HHH", 0, 0, port) + name(host)),
        record(full, 16, MAX_TTL, txt),
        record(host, 1, MAX_TTL, socket.inet_aton(address)),
    ]
    return struct.pack(">6H", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def main():
    address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((address, 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        for i in range(count):
            sock.sendto(announcement(i, 1000 + rounds % 60000), GROUP)
            if i % 16 == 15:
                time.sleep(0.002)
        rounds += 1
    print("ROUNDS %d" % rounds, flush=True)


if __name__ == "__main__":
    main()
