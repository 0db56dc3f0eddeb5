"""Drives one tallyrigd (MCP mode, so one process serves both the HTTP API
and the MCP tools) on a prepared database and prints what each route and
tool costs. Used by bench/year-of-data; run inside its network namespace.

usage: year_of_data.py <tallyrigd> <home> <api port> <label> <idle seconds> <json out>
"""
import http.client
import json
import os
import subprocess
import sys
import time

BIN, HOME, PORT, LABEL, IDLE, OUT = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6]
ADDRESS = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"
RUNS = 5  # a bounded answer's time is the median of this many

# (name, bounded): a bounded answer must not grow with the database; the
# whole lists are shown for their size and to check RSS stays flat. The
# largest page a client may ask for (1,000 rows) is bounded too, but a tiny
# database cannot fill it: the report holds it to the 50 ms aim instead.
ROUTES = [
    ("/health", True), ("/status", True), ("/metrics", True), ("/", True),
    ("/api/tokens?limit=100", True), ("/api/peers?limit=20", True), ("/api/peers?limit=100", True),
    ("/api/portfolio?limit=100", True), ("/api/mining/status", True), ("/api/headers/status", True),
    ("/api/headers/tip", True), ("/api/headers/verify?root=" + "ab" * 32 + "&height=5", True),
    ("/api/blocks?limit=5", True), ("/api/blocks", True), ("/api/blocks/latest", True),
    ("/api/blocks/count", True), ("/api/blocks/{hash}", True), ("/api/p2p/mesh", True), ("/api/p2p/dht", True),
    ("/api/tokens?limit=1000&offset=1000", True),
    ("/api/tokens", False), ("/api/peers", False), ("/api/portfolio", False),
]
TOOLS = [
    ("tallyrig_status", {}, True), ("tallyrig_mining", {}, True), ("tallyrig_wallet", {}, True),
    ("tallyrig_peers", {"limit": 100}, True), ("tallyrig_tokens", {"limit": 100}, True),
    ("tallyrig_portfolio", {"limit": 100}, True), ("tallyrig_headers", {}, True),
    ("tallyrig_verify_merkle", {"root": "ab" * 32, "height": 5}, True), ("tallyrig_wallet_export", {}, True),
    ("tallyrig_peers", {}, False), ("tallyrig_tokens", {"limit": 0}, False), ("tallyrig_portfolio", {}, False),
]


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return rss, ticks / os.sysconf("SC_CLK_TCK")


def get(path):
    """(seconds, bytes) of one GET, reading the body as it comes."""
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
    t0 = time.perf_counter()
    conn.request("GET", path)
    r = conn.getresponse()
    size = 0
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        size += len(chunk)
    dt = time.perf_counter() - t0
    conn.close()
    if r.status != 200:
        raise SystemExit(f"{path}: status {r.status}")
    return dt, size


class Mcp:
    def __init__(self, proc):
        self.p = proc
        self.id = 0

    def call(self, method, params):
        self.id += 1
        msg = {"jsonrpc": "2.0", "id": self.id, "method": method, "params": params}
        t0 = time.perf_counter()
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        dt = time.perf_counter() - t0
        if not line:
            raise SystemExit("MCP server closed its output")
        answer = json.loads(line)
        if "error" in answer:
            raise SystemExit(f"{method}: {answer['error']}")
        return dt, answer

    def tool(self, name, args):
        dt, answer = self.call("tools/call", {"name": name, "arguments": args})
        text = answer["result"]["content"][0]["text"]
        return dt, len(text.encode())


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    env = dict(os.environ, HOME=HOME)
    log = open(os.path.join(HOME, f"node-{LABEL}.log"), "wb")
    t0 = time.perf_counter()
    p = subprocess.Popen([BIN, "-mcp", "-address", ADDRESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=log, env=env)
    mcp = Mcp(p)
    try:
        mcp.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "year-of-data", "version": "1"}})
        while True:
            try:
                get("/health")
                break
            except OSError:
                if time.perf_counter() - t0 > 60 or p.poll() is not None:
                    raise SystemExit("node did not start")
                time.sleep(0.02)
        start = time.perf_counter() - t0
        p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        p.stdin.flush()
        rss_start, _ = proc_figures(p.pid)
        conn = http.client.HTTPConnection("127.0.0.1", PORT)
        conn.request("GET", "/api/blocks/latest")
        r = conn.getresponse()
        body = r.read()
        latest_hash = json.loads(body)["hash"] if r.status == 200 else "0" * 64
        conn.close()
        rows = []
        for route, bounded in ROUTES:
            path = route.replace("{hash}", latest_hash)
            runs = [get(path) for _ in range(RUNS if bounded else 1)]
            rows.append({"kind": "route", "name": route, "bounded": bounded,
                         "ms": median([t for t, _ in runs]) * 1000, "bytes": runs[0][1]})
        rss_routes, _ = proc_figures(p.pid)
        for name, args, bounded in TOOLS:
            runs = [mcp.tool(name, args) for _ in range(RUNS if bounded else 1)]
            rows.append({"kind": "tool", "name": name + (" " + json.dumps(args) if args else ""), "bounded": bounded,
                         "ms": median([t for t, _ in runs]) * 1000, "bytes": runs[0][1]})
        rss_after, cpu0 = proc_figures(p.pid)
        w0 = time.perf_counter()
        time.sleep(IDLE)
        _, cpu1 = proc_figures(p.pid)
        idle = (cpu1 - cpu0) / (time.perf_counter() - w0)
        rss_idle, _ = proc_figures(p.pid)
    finally:
        p.stdin.close()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    result = {"label": LABEL, "start_s": start, "rss_start": rss_start, "rss_routes": rss_routes, "rss_after": rss_after,
              "rss_idle": rss_idle, "idle_cpu": idle, "idle_s": IDLE, "rows": rows}
    with open(OUT, "w") as f:
        json.dump(result, f)


main()
