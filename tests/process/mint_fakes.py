#!/usr/bin/env python3
"""Loopback stand-ins for ARC and WhatsOnChain, for process tests that let the
real daemon make mint claims.

  mint_fakes.py <arc port> <woc port> <woc key> <woc cert> <accepted log> <funding script hex> [ARC delay ms]

ARC (plain HTTP) takes every mint transaction, answers with its real txid and
appends "<txid> <raw hex>" to the accepted log; a status query answers
SEEN_ON_NETWORK for what it took. The delay holds each answer to a broadcast
after the transaction is logged, so a node killed meanwhile has a transaction
on the network that it never heard was taken. WhatsOnChain (TLS, certificate given) knows
one unspent output of 100,000 satoshis locked to the funding script. Binds
127.0.0.1 only, and ends by itself after an hour or when standard input
closes, so a test that forgets it leaves nothing behind for long.
"""
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

LIFETIME_S = 3600


def txid_of(raw_hex):
    h = hashlib.sha256(hashlib.sha256(bytes.fromhex(raw_hex)).digest()).digest()
    return h[::-1].hex()


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def make_arc(log_path, delay_s):
    lock = threading.Lock()
    taken = set()

    class Arc(Quiet):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            if self.path != "/v1/tx":
                return self.send_json(404, {"status": 404, "title": "Not found"})
            try:
                raw = json.loads(body)["rawTx"]
                txid = txid_of(raw)
            except (ValueError, KeyError, TypeError):
                return self.send_json(400, {"status": 400, "title": "Bad request", "txStatus": "REJECTED"})
            with lock:
                taken.add(txid)
                # Written whole and flushed before the answer: a txid the node
                # may link is always in the log first.
                with open(log_path, "a") as f:
                    f.write(f"{txid} {raw}\n")
                    f.flush()
                    os.fsync(f.fileno())
            time.sleep(delay_s)
            self.send_json(200, {"status": 200, "title": "OK", "txid": txid, "txStatus": "SEEN_ON_NETWORK"})

        def do_GET(self):
            parts = self.path.split("/")
            if len(parts) == 4 and parts[1] == "v1" and parts[2] == "tx":
                with lock:
                    known = parts[3] in taken
                if known:
                    return self.send_json(200, {"txid": parts[3], "txStatus": "SEEN_ON_NETWORK"})
            self.send_json(404, {"status": 404, "title": "Not found"})

    return Arc


def make_woc(script_hex):
    funding = hashlib.sha256(b"crash loop funding").hexdigest()

    class Woc(Quiet):
        def do_GET(self):
            if self.path.endswith("/unspent"):
                return self.send_json(200, [{"tx_hash": funding, "tx_pos": 0, "value": 100000, "height": 5}])
            if self.path.endswith("/tx/hash/" + funding):
                return self.send_json(200, {"txid": funding,
                                            "vout": [{"n": 0, "value": 0.001, "scriptPubKey": {"hex": script_hex}}]})
            self.send_json(404, {})

    return Woc


def main():
    if len(sys.argv) not in (7, 8):
        print(__doc__, file=sys.stderr)
        return 2
    arc_port, woc_port, key, cert, log_path, script_hex = sys.argv[1:7]
    delay_s = int(sys.argv[7]) / 1000 if len(sys.argv) == 8 else 0
    arc = http.server.ThreadingHTTPServer(("127.0.0.1", int(arc_port)), make_arc(log_path, delay_s))
    woc = http.server.ThreadingHTTPServer(("127.0.0.1", int(woc_port)), make_woc(script_hex))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    woc.socket = ctx.wrap_socket(woc.socket, server_side=True)
    for srv in (arc, woc):
        srv.daemon_threads = True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("READY", flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(LIFETIME_S)
    return 0


if __name__ == "__main__":
    sys.exit(main())
