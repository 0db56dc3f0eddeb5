#!/usr/bin/env python3
"""The monitoring files in contrib/ against a running node.

Every metric that contrib/prometheus/alerts.yml and the Grafana dashboard
contrib/grafana/tallyrigd.json name must be in the node's /metrics (read
with the Prometheus client's own parser); then Debian's Prometheus scrapes
the node with the alert rules loaded: every rule evaluates without error,
and every dashboard query returns series. Runs tallyrigd and Prometheus on
loopback inside the private network namespace the test is started in.

Usage: monitoring_check.py <tallyrigd> <repository root>
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import yaml
from prometheus_client.parser import text_string_to_metric_families

NODE_PORT = 18522
PROM_PORT = 19090
# Prometheus makes this series itself for every target it scrapes.
PROMETHEUS_OWN = {"up"}

PROMQL_WORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right",
                "bool", "offset", "inf", "nan"}


def metric_names(expr):
    """The metric names a PromQL expression reads: identifiers that are
    neither functions, aggregations, keywords, label names nor numbers."""
    s = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)       # strings
    s = re.sub(r"\{[^}]*\}", "", s)                     # label matchers
    s = re.sub(r"\[[^\]]*\]", "", s)                    # ranges, subqueries
    s = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", s)  # label lists
    names = set()
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", s):
        word = m.group(0)
        rest = s[m.end():].lstrip()
        if word.lower() in PROMQL_WORDS or rest.startswith("("):
            continue
        if m.start() > 0 and (s[m.start() - 1].isdigit() or s[m.start() - 1] == "."):
            continue  # the exponent or unit of a number
        names.add(word)
    return names


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(what, fn, seconds, log=lambda: ""):
    end = time.time() + seconds
    last = None
    while time.time() < end:
        try:
            v = fn()
            if v:
                return v
        except Exception as e:  # not up yet
            last = e
        time.sleep(0.2)
    sys.exit(f"timeout waiting for {what}: {last}\n{log()}")


def main():
    binary, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    alerts_path = os.path.join(root, "contrib/prometheus/alerts.yml")
    dashboard_path = os.path.join(root, "contrib/grafana/tallyrigd.json")
    rules = [r for g in yaml.safe_load(open(alerts_path))["groups"] for r in g["rules"]]
    dashboard = json.load(open(dashboard_path))
    queries = []
    for p in dashboard["panels"]:
        if p["type"] == "row":
            continue
        assert p.get("targets"), f"panel {p['title']} has no query"
        queries += [(p["title"], t["expr"]) for t in p["targets"]]
    assert len(rules) >= 6 and len(queries) >= 20, (len(rules), len(queries))

    tmp = tempfile.mkdtemp(prefix="tallyrig-monitoring-")
    procs = []
    try:
        data = os.path.join(tmp, "data")
        os.mkdir(data, 0o700)
        conf = os.path.join(tmp, "tallyrig.yaml")
        # Every service on, so that every family is there: mining (a block
        # within seconds), the DHT, and header sync against a header service
        # that never answers.
        with open(conf, "w") as f:
            f.write(f"""data_dir: {data}
api:
  port: {NODE_PORT}
gossip:
  port: 14062
  enable_dht: true
  bootstrap_peers:
mining:
  enabled: true
  difficulty: 1
  min_items: 1
  heartbeat_interval: 1s
  broadcast_mode: none
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
  poll_interval: 1h
""")
        node_log = open(os.path.join(tmp, "node.log"), "w+")
        env = {"HOME": tmp, "PATH": os.environ.get("PATH", "")}
        procs.append(subprocess.Popen([binary, "-config", conf, "-address", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"],
                                      env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=node_log))
        node_text = lambda: open(node_log.name).read()
        base = f"http://127.0.0.1:{NODE_PORT}"
        wait_for("a mined block", lambda: json.loads(get(base + "/api/blocks/count"))["own"] > 0, 30, node_text)

        exported = set()
        for fam in text_string_to_metric_families(get(base + "/metrics")):
            exported.update(s.name for s in fam.samples)
        missing = []
        for r in rules:
            for n in metric_names(r["expr"]) - PROMETHEUS_OWN - exported:
                missing.append(f"alert {r['alert']}: {n}")
        for title, q in queries:
            for n in metric_names(q) - exported:
                missing.append(f"panel {title}: {n}")
        if missing:
            sys.exit("not exported by the node:\n  " + "\n  ".join(missing) + "\nexported: " + " ".join(sorted(exported)))
        used = set().union(*(metric_names(r["expr"]) for r in rules), *(metric_names(q) for _, q in queries))
        print(f"{len(used)} metric names used, all exported ({len(exported)} series names exported)")

        # Prometheus itself: scrape every second, the rules evaluated every
        # second, storage in the temporary directory.
        prom_conf = os.path.join(tmp, "prometheus.yml")
        with open(prom_conf, "w") as f:
            yaml.safe_dump({
                "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                "rule_files": [alerts_path],
                "scrape_configs": [{"job_name": "tallyrigd", "static_configs": [{"targets": [f"127.0.0.1:{NODE_PORT}"]}]}],
            }, f)
        prom_log = open(os.path.join(tmp, "prometheus.log"), "w+")
        procs.append(subprocess.Popen(["prometheus", f"--config.file={prom_conf}",
                                       f"--storage.tsdb.path={os.path.join(tmp, 'tsdb')}",
                                       f"--web.listen-address=127.0.0.1:{PROM_PORT}"],
                                      stdin=subprocess.DEVNULL, stdout=prom_log, stderr=prom_log, cwd=tmp))
        prom = f"http://127.0.0.1:{PROM_PORT}"
        prom_text = lambda: open(prom_log.name).read()[-4000:]
        wait_for("Prometheus", lambda: get(prom + "/-/ready").strip() != "", 30, prom_text)

        def query(expr):
            out = json.loads(get(prom + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
            assert out["status"] == "success", out
            return out["data"]["result"]
        # Enough scrapes for every rate and increase to have two samples.
        wait_for("scrapes", lambda: len(query('count_over_time(tallyrig_uptime_seconds[1m])')) == 1 and
                 float(query('count_over_time(tallyrig_uptime_seconds[1m])')[0]["value"][1]) >= 8, 30, prom_text)
        assert query('up{job="tallyrigd"}')[0]["value"][1] == "1"

        # Grafana's variables as it would fill them for one node.
        empty = []
        for title, q in queries:
            expr = q.replace("$__rate_interval", "1m").replace("$instance", ".*")
            if not query(expr):
                empty.append(f"{title}: {q}")
        if empty:
            sys.exit("dashboard queries without series:\n  " + "\n  ".join(empty))

        def rules_ok():
            groups = json.loads(get(prom + "/api/v1/rules"))["data"]["groups"]
            got = [r for g in groups for r in g["rules"]]
            return len(got) == len(rules) and all(r.get("health") == "ok" for r in got) and got
        got = wait_for("every rule evaluated", rules_ok, 20, lambda: get(prom + "/api/v1/rules"))
        states = {r["name"]: r["state"] for r in got}
        # This node has no peer: the one alert that is true of it is pending.
        assert states["TallyrigNoPeers"] == "pending", states
        assert states["TallyrigNodeDown"] == "inactive", states
        print(f"{len(got)} rules healthy, {len(queries)} dashboard queries return series; states {states}")
        print("monitoring check: ok")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
