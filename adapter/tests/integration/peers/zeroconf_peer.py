#!/usr/bin/python3
"""A foreign mDNS peer for the discovery tests, made with python3-zeroconf: it advertises one _corvane._tcp
instance ("Foreign peer", port 4242, the given fingerprint) from the given address, browses the same type and
prints one line "SEEN <fingerprint> <address> <port>" for every other instance it resolves. It ends when the stop
file exists (or after two minutes), withdrawing its advertisement.

usage: zeroconf_peer.py ADDRESS FINGERPRINT STOP_FILE
"""
import os
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_corvane._tcp.local."


def main():
    address, fingerprint, stop_file = sys.argv[1:4]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    own = ServiceInfo(TYPE, "Foreign peer." + TYPE, addresses=[socket.inet_aton(address)], port=4242,
                      properties={"fingerprint": fingerprint, "label": "Foreign peer"}, server="foreign-peer.local.")
    zc.register_service(own)
    print("REGISTERED", flush=True)
    pending = []

    def on_change(zeroconf, service_type, name, state_change):
        if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            pending.append(name)

    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    seen = set()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not os.path.exists(stop_file):
        while pending:
            name = pending.pop(0)
            info = zc.get_service_info(TYPE, name, timeout=3000)
            if info is None:
                continue
            fp = (info.properties or {}).get(b"fingerprint", b"").decode()
            if fp == fingerprint or not fp:
                continue
            addresses = [socket.inet_ntoa(a) for a in info.addresses if len(a) == 4]
            line = "SEEN %s %s %d" % (fp, addresses[0] if addresses else "-", info.port)
            if line not in seen:
                seen.add(line)
                print(line, flush=True)
        time.sleep(0.05)
    browser.cancel()
    zc.unregister_service(own)
    zc.close()


if __name__ == "__main__":
    main()
