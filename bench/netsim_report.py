#!/usr/bin/env python3
"""The measuring half of bench/netsim.

  watch <work> <n>      follows n/<i>/stderr for every node and prints
                        "ms node event arg" lines as they are written
  meshready <dir> <n>   exit 0 when every node's /api/p2p/mesh answer in
                        <dir>/<i>.json shows at least d_low mesh peers on
                        every topic it joined
  report <work> <out> … prints the table, writes netsim.json and draws
                        netsim.png (gnuplot) in <out>
"""
import json
import math
import os
import re
import subprocess
import sys
import time

TOKEN_RE = re.compile(r"\[gossip\] Token discovered: (\S+)")
BLOCK_RE = re.compile(r"\[gossip\] Block from \S+ (\S+) \(height")


def watch(work, n):
    # A 10 ms poll over n small appending files: cheap, and the stamps are
    # far finer than the log's own whole seconds.
    offsets = {i: 0 for i in range(1, n + 1)}
    partial = {i: b"" for i in range(1, n + 1)}
    out = sys.stdout
    while True:
        for i in offsets:
            path = os.path.join(work, f"n{i}", "stderr")
            try:
                size = os.path.getsize(path)
            except OSError:
                continue
            if size < offsets[i]:  # restarted node: the file was truncated
                offsets[i] = 0
                partial[i] = b""
            if size == offsets[i]:
                continue
            with open(path, "rb") as f:
                f.seek(offsets[i])
                chunk = f.read(size - offsets[i])
            offsets[i] += len(chunk)
            data = partial[i] + chunk
            lines = data.split(b"\n")
            partial[i] = lines.pop()
            now = int(time.time() * 1000)
            for line in lines:
                m = TOKEN_RE.search(line.decode("utf-8", "replace"))
                if m:
                    out.write(f"{now} {i} token {m.group(1)}\n")
                    continue
                m = BLOCK_RE.search(line.decode("utf-8", "replace"))
                if m:
                    out.write(f"{now} {i} block {m.group(1)}\n")
            out.flush()
        time.sleep(0.01)


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def joined_degrees(view):
    """(topic, mesh_count) of each topic the node joined: a topic it only
    publishes to shows a fanout and no mesh."""
    out = []
    for t in view.get("topics", []):
        if t["mesh_count"] == 0 and t["fanout_count"] > 0:
            continue
        out.append((t["topic"], t["mesh_count"]))
    return out


def meshready(d, n):
    for i in range(1, n + 1):
        v = load(os.path.join(d, f"{i}.json"))
        if not v or not v.get("enabled"):
            return 1
        degs = joined_degrees(v)
        if not degs or any(c < v["d_low"] for _, c in degs):
            return 1
    return 0


def pct(values, p):
    """Nearest-rank percentile; None for no values."""
    if not values:
        return None
    v = sorted(values)
    k = max(1, math.ceil(p / 100 * len(v)))
    return v[k - 1]


def fmt(x, unit=""):
    if x is None:
        return "-"
    if isinstance(x, float):
        return f"{x:.3f}{unit}"
    return f"{x}{unit}"


def report(work, out, n, subnets, miners, t_first, t_online, mesh_ready_ms, degrees_at_ms, blocks_from, blocks_to):
    res = {"nodes": n, "subnets": subnets, "miners": miners,
           "startup_s": (t_online - t_first) / 1000, "load_at_end": os.getloadavg()}
    nodes = {}
    with open(os.path.join(work, "nodes.txt")) as f:
        for line in f:
            i, pid, ip, sub, mining, proc = line.split()
            nodes[int(i)] = {"peer_id": pid, "ip": ip, "subnet": int(sub), "mining": mining == "true"}

    # Mesh: degrees per node and topic at the late snapshot.
    res["mesh_ready_ms"] = mesh_ready_ms if mesh_ready_ms >= 0 else None
    degs, within, total, dlo, dhi = [], 0, 0, None, None
    per_node_min = {}
    for i in nodes:
        v = load(os.path.join(work, "mesh.degrees", f"{i}.json"))
        if not v or not v.get("enabled"):
            continue
        dlo, dhi = v["d_low"], v["d_high"]
        for topic, c in joined_degrees(v):
            degs.append(c)
            total += 1
            within += dlo <= c <= dhi
            per_node_min[i] = min(per_node_min.get(i, c), c)
    hist = {}
    for c in degs:
        hist[c] = hist.get(c, 0) + 1
    res["degrees"] = {"at_ms": degrees_at_ms, "d_low": dlo, "d_high": dhi,
                      "histogram": {str(k): hist[k] for k in sorted(hist)},
                      "node_topics": total, "within": within,
                      "nodes_answering": len(per_node_min)}

    # Tokens: per announcement, when 50 %, 99 %, 100 % of the nodes had it.
    pub = {}
    with open(os.path.join(work, "published.tsv")) as f:
        for line in f:
            tok, t = line.split()
            pub[tok] = int(t)
    seen = {}
    with open(os.path.join(work, "events.tsv")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or parts[2] != "token" or parts[3] not in pub:
                continue
            seen.setdefault(parts[3], {}).setdefault(int(parts[1]), int(parts[0]))
    need = {"50": math.ceil(0.5 * n), "99": math.ceil(0.99 * n), "100": n}
    per_token = []
    for tok, t0 in pub.items():
        lat = sorted(t - t0 for t in seen.get(tok, {}).values())
        row = {"token": tok, "reached": len(lat)}
        for k, m in need.items():
            row["t" + k + "_ms"] = lat[m - 1] if len(lat) >= m else None
        per_token.append(row)
    prop = {"announcements": len(pub), "all_reached": sum(r["reached"] == n for r in per_token),
            "delivery": sum(r["reached"] for r in per_token) / (n * len(pub)) if pub else None}
    for k in need:
        vals = [r["t" + k + "_ms"] for r in per_token if r["t" + k + "_ms"] is not None]
        prop["t" + k] = {"p50_ms": pct(vals, 50), "p99_ms": pct(vals, 99), "count": len(vals)}
    prop["per_token"] = per_token
    res["propagation"] = prop

    # Blocks: the miners' own blocks stamped in the window, and who holds
    # them. Only a mining node stores a peer's block; a relay forwards it
    # and logs its receipt (a line the per-peer log limit may drop, so the
    # relays' figure is a lower bound).
    held, announced = {}, set()
    miners_ = [i for i in nodes if nodes[i]["mining"]]
    relays = [i for i in nodes if not nodes[i]["mining"]]
    for i in nodes:
        hs = set()
        try:
            with open(os.path.join(work, "blocks", f"{i}.txt")) as f:
                for line in f:
                    h, ts, own = line.split()
                    hs.add(h)
                    if own == "true" and blocks_from <= int(ts) <= blocks_to:
                        announced.add(h)
        except OSError:
            pass
        held[i] = hs
    got = {i: set() for i in nodes}
    with open(os.path.join(work, "events.tsv")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[2] == "block":
                got[int(parts[1])].add(parts[3])
    everywhere = [h for h in announced if all(h in held[i] for i in miners_)]
    relayed = [h for h in announced if all(h[:16] in got[i] for i in relays)]
    res["blocks"] = {"window_ms": [blocks_from, blocks_to], "announced": len(announced),
                     "stored_by_every_miner": len(everywhere),
                     "fraction": len(everywhere) / len(announced) if announced else None,
                     "logged_by_every_relay": len(relayed),
                     "relay_fraction": len(relayed) / len(announced) if announced else None,
                     "missing_per_miner": {str(i): len(announced - held[i]) for i in miners_ if announced - held[i]}}

    # DHT: each node's latest rendezvous lookup.
    looks, modes, tables = [], {}, []
    for i in nodes:
        v = load(os.path.join(work, "dht", f"{i}.json"))
        if not v or not v.get("enabled"):
            continue
        modes[v["mode"]] = modes.get(v["mode"], 0) + 1
        tables.append(v["routing_table_size"])
        if v.get("rendezvous_lookup"):
            looks.append(v["rendezvous_lookup"])
    dur = [x["duration_ms"] for x in looks]
    con = [x["contacted"] for x in looks]
    prv = [x["providers"] for x in looks]
    res["dht"] = {"nodes_with_lookup": len(looks), "modes": modes,
                  "duration_ms": {"p50": pct(dur, 50), "p99": pct(dur, 99), "max": max(dur) if dur else None},
                  "contacted": {"p50": pct(con, 50), "max": max(con) if con else None},
                  "providers": {"min": min(prv) if prv else None, "p50": pct(prv, 50)},
                  "routing_table": {"min": min(tables) if tables else None, "p50": pct(tables, 50),
                                    "max": max(tables) if tables else None}}

    # Resources and connections per node.
    per = {}
    with open(os.path.join(work, "resources.txt")) as f:
        for line in f:
            i, rss, cpu, db, anon, pss = line.split()
            per[int(i)] = {"rss_kb": int(rss or 0), "cpu_s": float(cpu), "db_kb": int(db),
                           "anon_kb": int(anon), "pss_kb": int(pss)}
    for i in nodes:
        h = load(os.path.join(work, "health", f"{i}.json"))
        per.setdefault(i, {})["peers"] = h.get("peers") if h else None
        per[i].update(nodes[i])
    res["per_node"] = {str(i): per[i] for i in sorted(per)}

    def stats(key):
        vals = [p[key] for p in per.values() if p.get(key) is not None]
        return {"min": min(vals), "p50": pct(vals, 50), "max": max(vals)} if vals else {}
    res["resources"] = {k: stats(k) for k in ("rss_kb", "anon_kb", "pss_kb", "cpu_s", "db_kb", "peers")}

    with open(os.path.join(out, "netsim.json"), "w") as f:
        json.dump(res, f, indent=1)

    # The table.
    p = res["propagation"]
    r = res["resources"]
    rows = [
        ("nodes / subnets / miners", f"{n} / {subnets} / {miners}"),
        ("start-up (first start to all online)", f"{res['startup_s']:.1f} s"),
        ("every node >= D_low mesh peers (from all online)", fmt(res["mesh_ready_ms"], " ms")),
        (f"mesh degrees at +{degrees_at_ms / 1000:.0f} s (degree:count)",
         " ".join(f"{k}:{v}" for k, v in res["degrees"]["histogram"].items())),
        (f"node-topics within D_low..D_high ({dlo}..{dhi})", f"{within} / {total}"),
        ("announcements reaching 100 % of nodes", f"{p['all_reached']} / {p['announcements']}"
         f" (delivery {100 * (p['delivery'] or 0):.2f} %)"),
        ("time to 50 % of nodes  p50 / p99", f"{fmt(p['t50']['p50_ms'])} / {fmt(p['t50']['p99_ms'])} ms"),
        ("time to 99 % of nodes  p50 / p99", f"{fmt(p['t99']['p50_ms'])} / {fmt(p['t99']['p99_ms'])} ms"),
        ("time to 100 % of nodes p50 / p99", f"{fmt(p['t100']['p50_ms'])} / {fmt(p['t100']['p99_ms'])} ms"),
        ("blocks stored by every miner", f"{res['blocks']['stored_by_every_miner']} / {res['blocks']['announced']}"
         + (f" ({100 * res['blocks']['fraction']:.1f} %)" if res['blocks']['fraction'] is not None else "")),
        ("blocks logged by every relay (lower bound)", f"{res['blocks']['logged_by_every_relay']} / {res['blocks']['announced']}"
         + (f" ({100 * res['blocks']['relay_fraction']:.1f} %)" if res['blocks']['relay_fraction'] is not None else "")),
        ("DHT rendezvous lookup ms p50 / p99 / max", "{} / {} / {}".format(*map(fmt, res["dht"]["duration_ms"].values()))),
        ("DHT lookup peers contacted p50 / max", "{} / {}".format(*map(fmt, res["dht"]["contacted"].values()))),
        ("DHT lookup providers found min / p50", "{} / {}".format(*map(fmt, res["dht"]["providers"].values()))),
        ("DHT routing table min / p50 / max", "{} / {} / {}".format(*map(fmt, res["dht"]["routing_table"].values()))),
        ("DHT modes", " ".join(f"{k}:{v}" for k, v in modes.items())),
        ("RSS MiB min / p50 / max", " / ".join(f"{r['rss_kb'][k] / 1024:.1f}" for k in ("min", "p50", "max"))),
        ("anonymous (own) MiB min / p50 / max", " / ".join(f"{r['anon_kb'][k] / 1024:.1f}" for k in ("min", "p50", "max"))),
        ("PSS MiB min / p50 / max", " / ".join(f"{r['pss_kb'][k] / 1024:.1f}" for k in ("min", "p50", "max"))),
        ("CPU s min / p50 / max", " / ".join(f"{r['cpu_s'][k]:.1f}" for k in ("min", "p50", "max"))),
        ("DB kB min / p50 / max", " / ".join(str(r["db_kb"][k]) for k in ("min", "p50", "max"))),
        ("connected peers min / p50 / max", " / ".join(str(r["peers"].get(k)) for k in ("min", "p50", "max"))),
        ("load average (1/5/15 min) at the end", " ".join(f"{x:.2f}" for x in res["load_at_end"])),
    ]
    w = max(len(a) for a, _ in rows)
    print()
    for a, b in rows:
        print(f"{a:<{w}}  {b}")
    print(f"\nJSON: {os.path.join(out, 'netsim.json')}")
    plot(work, out, pub, seen, t_first)
    return 0


def plot(work, out, pub, seen, t_first):
    # Data files: per token the arrival latency at each node, ordered; RSS
    # of every node over time (one column per node).
    with open(os.path.join(out, "propagation.dat"), "w") as f:
        for k, (tok, t0) in enumerate(pub.items()):
            lat = sorted(t - t0 for t in seen.get(tok, {}).values())
            for j, l in enumerate(lat):
                f.write(f"{k} {l} {100 * (j + 1) / len(lat) if lat else 0:.1f}\n")
            f.write("\n\n")
    rss = {}
    with open(os.path.join(work, "rss.tsv")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2].isdigit():
                rss.setdefault(int(parts[0]), {})[int(parts[1])] = int(parts[2])
    with open(os.path.join(out, "rss.dat"), "w") as f:
        for t in sorted(rss):
            vals = list(rss[t].values())
            f.write(f"{(t - t_first) / 1000:.1f} {min(vals) / 1024:.2f} {sorted(vals)[len(vals) // 2] / 1024:.2f} "
                    f"{max(vals) / 1024:.2f}\n")
    script = f"""
set terminal pngcairo size 1200,500 noenhanced
set output '{os.path.join(out, "netsim.png")}'
set multiplot layout 1,2
set title 'Token propagation: share of nodes that stored each announcement'
set xlabel 'ms since injection'
set ylabel '% of nodes'
set yrange [0:105]
set grid
plot for [k=0:{max(len(pub) - 1, 0)}] '{os.path.join(out, "propagation.dat")}' index k using 2:3 with steps notitle lc rgb '#3060c0'
set title 'RSS per node over time'
set xlabel 's since first node start'
set ylabel 'MiB'
set autoscale y
plot '{os.path.join(out, "rss.dat")}' using 1:4 with lines title 'max', '' using 1:3 with lines title 'median', '' using 1:2 with lines title 'min'
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)
        print(f"plot: {os.path.join(out, 'netsim.png')}")
    except (OSError, subprocess.SubprocessError) as e:
        print(f"no plot: {e}")


def main():
    cmd = sys.argv[1]
    if cmd == "watch":
        watch(sys.argv[2], int(sys.argv[3]))
    elif cmd == "meshready":
        sys.exit(meshready(sys.argv[2], int(sys.argv[3])))
    elif cmd == "report":
        a = sys.argv[2:]
        sys.exit(report(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), *map(int, a[5:11])))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
