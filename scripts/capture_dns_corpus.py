#!/usr/bin/python3
"""Captures real dnsmasq answers as the seed corpus of the DNS answer fuzz targets.

    scripts/capture_dns_corpus.py

Runs as root: it enters a private network namespace of its own (unshare --net), starts
dnsmasq there on 127.0.0.2 with the names below, asks for each of them and writes every
answer, unchanged, into fuzz/corpus/dns_addresses/ and fuzz/corpus/dns_query_ip/, with the
trailer the targets read from the end of an input (see fuzz/dns_addresses_fuzz.cpp).
Nothing leaves the machine. Run it again when the configuration below changes, and commit
the files it writes.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = "127.0.0.2"
CONFIG = """port=53
listen-address=127.0.0.2
bind-interfaces
no-resolv
no-hosts
local=/test/
host-record=one.test,198.18.1.1
host-record=five.test,198.18.5.1
host-record=five.test,198.18.5.2
host-record=five.test,198.18.5.3
host-record=five.test,198.18.5.4
host-record=five.test,198.18.5.5
host-record=v6only.test,2001:db8::1
cname=alias.test,v6only.test
cname=www.five.test,five.test
""" + "".join(f"host-record=twelve.test,198.18.12.{i}\n" for i in range(1, 13))

# (file name, name asked for)
QUERIES = [
    ("one_a", "one.test"),
    ("five_a", "five.test"),
    ("twelve_a", "twelve.test"),
    ("aaaa_only", "v6only.test"),
    ("cname_only", "alias.test"),
    ("cname_then_a", "www.five.test"),
    ("nxdomain", "nope.test"),
    ("capitals", "ONE.Test"),
]


def question(name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return labels + b"\0" + struct.pack(">HH", 1, 1)


def ask(name, ident):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    query = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question(name)
    for _ in range(20):
        s.sendto(query, (SERVER, 53))
        try:
            return s.recvfrom(1512)[0]
        except socket.timeout:
            continue
    sys.exit(f"capture_dns_corpus: dnsmasq does not answer for {name}")


def write(target, stem, data):
    folder = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, stem), "wb") as f:
        f.write(data)


def capture():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "dnsmasq.conf")
        with open(conf, "w") as f:
            f.write(CONFIG)
        dnsmasq = subprocess.Popen(["dnsmasq", "--keep-in-foreground", "--conf-file=" + conf,
                                    "--pid-file=", "--user=root",
                                    "--log-facility=" + os.path.join(tmp, "log")])
        try:
            time.sleep(0.2)
            for ident, (stem, name) in enumerate(QUERIES, start=0x1000):
                answer = ask(name, ident)
                qlen = len(question(name))
                # The targets take the question length (16 bits, the last byte the high
                # one) from the end, and dns_addresses the most addresses before it.
                trailer = struct.pack("<h", qlen)
                write("dns_addresses", stem, answer + bytes([8]) + trailer)
                write("dns_query_ip", stem, answer + trailer)
        finally:
            dnsmasq.terminate()
            dnsmasq.wait()


if __name__ == "__main__":
    if os.environ.get("CAPTURE_DNS_IN_NETNS") != "1":
        env = dict(os.environ, CAPTURE_DNS_IN_NETNS="1")
        sys.exit(subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)],
                                env=env).returncode)
    capture()
