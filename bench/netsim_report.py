#!/usr/bin/env python3
"""The measuring half of bench/netsim.

  watch <work> <n>      follows n/<i>/stderr for every node and prints
                        "ms node event arg" lines as they are written
  meshready <dir> <n>   exit 0 when every node's /api/p2p/mesh answer in
                        <dir>/<i>.json shows at least d_low mesh peers on
                        every topic it joined
  meshcheck <dir> <i>…  prints each listed node whose answer shows a topic
                        outside d_low..d_high (or no answer)
  report <work> <out> … prints the table, writes netsim.json and draws
                        netsim.png (gnuplot) in <out>; with a fault
                        schedule also one row per fault
  check <netsim.json>   exit 1 when a fault missed an aim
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


def meshcheck(d, nodes):
    for i in nodes:
        v = load(os.path.join(d, f"{i}.json"))
        degs = joined_degrees(v) if v and v.get("enabled") else []
        if not degs or any(not v["d_low"] <= c <= v["d_high"] for _, c in degs):
            print(i)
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
    pub, phase_of = {}, {}
    with open(os.path.join(work, "published.tsv")) as f:
        for line in f:
            tok, t, *ph = line.split()
            phase_of[tok] = ph[0] if ph else "base"
            if phase_of[tok] == "base":
                pub[tok] = int(t)
    seen = {}
    with open(os.path.join(work, "events.tsv")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or parts[2] != "token" or parts[3] not in phase_of:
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
                    h, ts, own, *_ = line.split()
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

    fault_rows = []
    if os.path.isdir(os.path.join(work, "faults")):
        res["faults"] = faults(work, nodes, miners_, seen, phase_of)
        fault_rows = fault_table(res["faults"])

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
    if fault_rows:
        print()
        widths = [max(len(str(r[k])) for r in fault_rows) for k in range(len(fault_rows[0]))]
        for r in fault_rows:
            print("  ".join(f"{str(c):<{widths[k]}}" for k, c in enumerate(r)).rstrip())
        for f in res["faults"]["list"]:
            for note in f.get("notes", []):
                print(f"{f['name']}: {note}")
    print(f"\nJSON: {os.path.join(out, 'netsim.json')}")
    if os.environ.get("NETSIM_PLOT", "1") != "0":
        plot(work, out, pub, seen, t_first, res.get("faults"))
    return 0


def plot(work, out, pub, seen, t_first, flt=None):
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
            if len(parts) >= 3 and parts[2].isdigit() and int(parts[2]) > 0:
                fds = int(parts[3]) if len(parts) > 3 and parts[3].isdigit() else 0
                rss.setdefault(int(parts[0]), {})[int(parts[1])] = (int(parts[2]), fds)
    with open(os.path.join(out, "rss.dat"), "w") as f:
        for t in sorted(rss):
            vals = sorted(v[0] for v in rss[t].values())
            fds = [v[1] for v in rss[t].values()]
            f.write(f"{(t - t_first) / 1000:.1f} {vals[0] / 1024:.2f} {vals[len(vals) // 2] / 1024:.2f} "
                    f"{vals[-1] / 1024:.2f} {max(fds)}\n")
    windows = ""
    for k, fl in enumerate((flt or {}).get("list", [])):
        a, b = (fl["t_apply"] - t_first) / 1000, (fl["t_heal"] - t_first) / 1000
        windows += (f"set object {k + 1} rect from {a:.1f}, graph 0 to {b:.1f}, graph 1 fc rgb '#ffd0d0' "
                    f"fs solid 0.5 noborder behind\nset label {k + 1} '{fl['name']}' at {a:.1f}, graph 0.95\n")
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
set title 'RSS per node over time (faults shaded), most open descriptors'
set xlabel 's since first node start'
set ylabel 'MiB'
set y2label 'descriptors'
set y2tics
set key bottom right
set autoscale y
set autoscale y2
{windows}
plot '{os.path.join(out, "rss.dat")}' using 1:4 with lines title 'RSS max', '' using 1:3 with lines title 'RSS median', '' using 1:2 with lines title 'RSS min', '' using 1:5 axes x1y2 with lines title 'fds max'
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)
        print(f"plot: {os.path.join(out, 'netsim.png')}")
    except (OSError, subprocess.SubprocessError) as e:
        print(f"no plot: {e}")


def read_info(d):
    info = {}
    try:
        with open(os.path.join(d, "info")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition(" ")
                info[k] = v
    except OSError:
        pass
    return info


def read_lines(path):
    try:
        with open(path) as f:
            return [l.rstrip("\n") for l in f if l.strip()]
    except OSError:
        return []


def read_blocks(d):
    """node -> {hash: (timestamp, own, height, miner_address)} from a block
    list directory."""
    out = {}
    if not os.path.isdir(d):
        return out
    for name in os.listdir(d):
        hs = {}
        for line in read_lines(os.path.join(d, name)):
            p = line.split()
            if len(p) >= 5:
                hs[p[0]] = (int(p[1]), p[2] == "true", int(p[3]), p[4])
        out[int(name.split(".")[0])] = hs
    return out


def chain_faults(blocks):
    """Own chains from one set of block lists: per miner, its own heights
    must run 1..n once each, and every block under its address that any
    miner holds must be in its own list (else an own block was lost)."""
    bad = []
    own_addr = {}
    for i, hs in blocks.items():
        own = [v for v in hs.values() if v[1]]
        heights = sorted(v[2] for v in own)
        if heights != list(range(1, len(heights) + 1)):
            dup = len(heights) - len(set(heights))
            bad.append(f"node {i}: own heights not 1..{len(heights)} ({dup} repeated)")
        if own:
            own_addr[own[0][3]] = i
    for addr, i in own_addr.items():
        mine = {h for h, v in blocks[i].items() if v[1]}
        elsewhere = {h for j, hs in blocks.items() if j != i for h, v in hs.items() if v[3] == addr}
        lost = elsewhere - mine
        if lost:
            bad.append(f"node {i}: {len(lost)} own blocks held by peers but not by itself")
    return bad


def faults(work, nodes, miners, seen, phase_of):
    fdir = os.path.join(work, "faults")
    pub_t = {}
    with open(os.path.join(work, "published.tsv")) as f:
        for line in f:
            tok, t, *_ = line.split()
            pub_t[tok] = int(t)
    got = {i: [] for i in nodes}
    with open(os.path.join(work, "events.tsv")) as f:
        for line in f:
            p = line.split()
            if len(p) == 4 and p[2] == "block" and int(p[1]) in got:
                got[int(p[1])].append((int(p[0]), p[3]))
    rss = []
    for line in read_lines(os.path.join(work, "rss.tsv")):
        p = line.split()
        if len(p) == 4 and p[2].isdigit() and int(p[2]) > 0:
            rss.append((int(p[0]), int(p[1]), int(p[2]), int(p[3])))
    crashes = [l.split() for l in read_lines(os.path.join(fdir, "crashes"))]
    out = {"list": [], "crashes": crashes,
           "sanitizer_reports": read_lines(os.path.join(fdir, "sanitizer"))}
    last_blocks = None
    for name in sorted(os.listdir(fdir), key=lambda x: int(x.split("-")[0]) if x[0].isdigit() else 0):
        d = os.path.join(fdir, name)
        if not os.path.isdir(d):
            continue
        fname = name.split("-", 1)[1]
        info = read_info(d)
        t_apply, t_heal, t_end = (int(info.get(k, 0)) for k in ("t_apply", "t_heal", "t_end"))
        live = [int(x) for x in " ".join(read_lines(os.path.join(d, "live"))).split()]
        row = {"name": fname, "t_apply": t_apply, "t_heal": t_heal, "t_end": t_end,
               "heal_ms": int(info.get("heal_ms", -1)), "live": len(live), "notes": []}
        if info.get("heal_bad"):
            row["notes"].append(f"mesh outside D_low..D_high at the end of the wait: nodes {info['heal_bad']}")
        # Tokens after the fault: each must reach every live node.
        after = [t for t, ph in phase_of.items() if ph == f"{fname}-after"]
        lat_all, reached_all, per_node = [], 0, 0
        for tok in after:
            s_ = seen.get(tok, {})
            have = [s_[i] - pub_t[tok] for i in live if i in s_]
            per_node += len(have)
            if len(have) == len(live):
                reached_all += 1
                lat_all.append(max(have))
        row["after"] = {"tokens": len(after), "reached_every_live_node": reached_all,
                        "delivery": per_node / (len(after) * len(live)) if after and live else None,
                        "p50_ms": pct(lat_all, 50), "p99_ms": pct(lat_all, 99)}
        during = [t for t, ph in phase_of.items() if ph == f"{fname}-during"]
        dn = sum(1 for tok in during for i in live if i in seen.get(tok, {}))
        row["during"] = {"tokens": len(during), "delivery": dn / (len(during) * len(live)) if during and live else None}
        # Blocks stamped while the fault held: who holds them at the heal
        # and at the end (miners: stored rows; relays: logged receipts).
        bh, ba = read_blocks(os.path.join(d, "blocks.heal")), read_blocks(os.path.join(d, "blocks.after"))
        announced = {h for hs in (bh, ba) for n_, v in hs.items() for h, b in v.items()
                     if b[1] and t_apply <= b[0] <= t_heal}
        short = {h[:16] for h in announced}
        held = {}
        for i in miners:
            if i in bh or i in ba:  # a miner down at both lists is no holder
                held[str(i)] = [len(announced & set(bh.get(i, {}))), len(announced & set(ba.get(i, {})))]
        logged = {}
        for i in nodes:
            if i in miners:
                continue
            logged[str(i)] = [len({h for t, h in got[i] if t <= t_heal} & short),
                              len({h for t, h in got[i] if t <= t_end} & short)]
        row["blocks"] = {"announced": len(announced), "miners_held_heal_after": held,
                         "relays_logged_heal_after": logged}
        if ba:
            # Only what is new since the fault before: a lost block stays
            # lost in every later list.
            def kind(c):  # the node and which check, without the counts
                return (c.split(":")[0], "heights" in c)
            before = {kind(c) for c in chain_faults(last_blocks)} if last_blocks else set()
            last_blocks = ba
            row["chain_faults"] = [c for c in chain_faults(ba) if kind(c) not in before]
            row["notes"] += row["chain_faults"]
        win = [r for r in rss if t_apply <= r[0] <= (t_end or t_apply)]
        row["rss_max_kb"] = max((r[2] for r in win), default=None)
        row["fds_max"] = max((r[3] for r in win), default=None)
        if fname == "kill":
            kills = []
            for l in read_lines(os.path.join(d, "kills")):
                head, _, last = l.partition(" | ")
                p = head.split()
                kills.append({"node": int(p[0]), "ms": int(p[1]), "integrity": p[2],
                              "own_blocks": int(p[3]) if len(p) > 3 else None,
                              "own_height": int(p[4]) if len(p) > 4 else None, "last_line": last})
            restarts = {}
            for l in read_lines(os.path.join(d, "restarts")):
                p = l.split(None, 3)
                m = re.search(r"own_blocks=(\d+)", p[3]) if len(p) > 3 else None
                restarts[int(p[0])] = {"online_lines": int(p[2]), "restored": p[3] if len(p) > 3 else "",
                                       "restored_own": int(m.group(1)) if m else None}
            rejoin = {int(a): int(b) for a, b in (l.split() for l in read_lines(os.path.join(d, "rejoin")))}
            for k in kills:
                r = restarts.get(k["node"], {})
                k.update(r)
                k["rejoin_ms"] = rejoin.get(k["node"])
                if k["integrity"] != "ok;":
                    row["notes"].append(f"node {k['node']}: integrity_check {k['integrity']}")
                if r.get("online_lines", 0) < 1:
                    row["notes"].append(f"node {k['node']}: not online again after its restart")
                elif k["own_blocks"] and r.get("restored_own") != k["own_blocks"]:
                    row["notes"].append(f"node {k['node']}: {k['own_blocks']} own blocks at the kill, "
                                        f"restored {r.get('restored_own')}")
            row["kills"] = kills
        if fname == "diskfull":
            row["diskfull"] = {k: info.get(k) for k in ("node", "filled", "before", "during", "after",
                                                         "recovered_ms", "same_process")}
            row["diskfull"]["log"] = read_lines(os.path.join(d, "loglines"))
            for k in ("during", "after"):
                if not (info.get(k) or "").startswith("ok;"):
                    row["notes"].append(f"integrity_check {k} the fill: {info.get(k)}")
            if info.get("recovered_ms") == "-1":
                row["notes"].append("no new own block within 120 s of the room coming back")
            row["notes"] += [f"log: {l.strip()}" for l in row["diskfull"]["log"][:6]]
        if fname == "isolate":
            iso = int(info["node"])
            row["isolate"] = {"node": iso,
                              "during_tokens_received": sum(1 for t in during if iso in seen.get(t, {})),
                              "during_tokens": len(during),
                              "blocks_held_heal_after": held.get(str(iso)),
                              "rejoin_ms": {int(a): int(b) for a, b in
                                            (l.split() for l in read_lines(os.path.join(d, "rejoin")))}.get(iso)}
            for k in ("difficulty_before", "difficulty_isolated", "difficulty_after", "difficulty_node1"):
                row["isolate"][k] = info.get(k)
        out["list"].append(row)
    out["chain_faults_end"] = chain_faults(last_blocks) if last_blocks else []
    return out


def fault_table(fl):
    rows = [("fault", "after: all-live", "p50/p99 ms", "during", "heal ms", "blocks in fault",
             "miners min heal->after", "relays min heal->after", "db/chain", "RSS max MiB", "fds max")]
    for r in fl["list"]:
        a, b = r["after"], r["blocks"]
        mh = list(b["miners_held_heal_after"].values())
        rl = list(b["relays_logged_heal_after"].values())
        db = "ok"
        if r.get("kills") is not None or r.get("diskfull") is not None or r.get("chain_faults"):
            db = "ok" if not [n for n in r["notes"] if not n.startswith("log:") and "mesh outside" not in n] else "FAULT"
        rows.append((r["name"], f"{a['reached_every_live_node']}/{a['tokens']}",
                     f"{fmt(a['p50_ms'])}/{fmt(a['p99_ms'])}",
                     f"{100 * r['during']['delivery']:.0f} %" if r["during"]["delivery"] is not None else "-",
                     fmt(r["heal_ms"]) if r["heal_ms"] >= 0 else "NOT HEALED",
                     b["announced"],
                     f"{min((x[0] for x in mh), default='-')}->{min((x[1] for x in mh), default='-')}",
                     f"{min((x[0] for x in rl), default='-')}->{min((x[1] for x in rl), default='-')}",
                     db, fmt(r["rss_max_kb"] / 1024 if r["rss_max_kb"] else None), fmt(r["fds_max"])))
    rows.append(("crashes", str(len(fl["crashes"])), "sanitizer", str(len(fl["sanitizer_reports"])),
                 "", "", "", "", "", "", ""))
    return rows


def check(path):
    """The aims a short run must meet: every token after a fault at every
    live node, every mesh back within NETSIM_HEAL_AIM_MS (30 s), clean
    databases and chains, no crash and no sanitizer report."""
    res = load(path)
    fl = (res or {}).get("faults")
    if not fl:
        print("check: no fault figures")
        return 1
    aim = int(os.environ.get("NETSIM_HEAL_AIM_MS", "30000"))
    bad = []
    for r in fl["list"]:
        a = r["after"]
        if a["tokens"] == 0 or a["reached_every_live_node"] != a["tokens"]:
            bad.append(f"{r['name']}: {a['reached_every_live_node']}/{a['tokens']} tokens reached every live node")
        if not 0 <= r["heal_ms"] <= aim:
            bad.append(f"{r['name']}: mesh healed after {r['heal_ms']} ms (aim {aim})")
        bad += [f"{r['name']}: {n}" for n in r["notes"] if not n.startswith("log:") and "mesh outside" not in n]
    bad += [f"node {c[0]} died during {c[2]}" for c in fl["crashes"]]
    bad += [f"node {n}: sanitizer report" for n in fl["sanitizer_reports"]]
    for b in bad:
        print(f"check: {b}")
    return 1 if bad else 0


def main():
    cmd = sys.argv[1]
    if cmd == "watch":
        watch(sys.argv[2], int(sys.argv[3]))
    elif cmd == "meshready":
        sys.exit(meshready(sys.argv[2], int(sys.argv[3])))
    elif cmd == "meshcheck":
        sys.exit(meshcheck(sys.argv[2], sys.argv[3:]))
    elif cmd == "check":
        sys.exit(check(sys.argv[2]))
    elif cmd == "report":
        a = sys.argv[2:]
        sys.exit(report(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), *map(int, a[5:11])))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
