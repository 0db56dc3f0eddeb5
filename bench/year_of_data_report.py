"""Prints bench/year-of-data's figures, the large database beside the tiny
one; with --assert, fails when a bounded answer grew with the database.

usage: year_of_data_report.py <tiny.json> <large.json> [--assert]
"""
import json
import sys

AIM_MS, AIM_RSS, AIM_CPU = 50.0, 64 * 1024 * 1024, 0.01
# Growth allowed to a bounded answer on the larger database in the short
# form: a factor, plus slack for a machine shared with other builds.
FACTOR, SLACK_MS = 5.0, 20.0
# Answers a tiny database cannot fill (the largest page): held to twice the
# aim in the short form, where a busy machine may slow them.
FULL_PAGES = {"/api/tokens?limit=1000&offset=1000"}

tiny, large = (json.load(open(p)) for p in sys.argv[1:3])
check = "--assert" in sys.argv[3:]
base = {(r["kind"], r["name"]): r for r in tiny["rows"]}
L = large["label"]
print(f"\n{'answer':58} {'tiny ms':>9} {L + ' ms':>10} {'/50ms':>6} {L + ' bytes':>14}")
failures = []
for r in large["rows"]:
    b = base[(r["kind"], r["name"])]
    name = (r["kind"] + " " + r["name"])[:58]
    ratio = f"{r['ms'] / AIM_MS:6.2f}" if r["bounded"] else "  (whole)"
    print(f"{name:58} {b['ms']:9.2f} {r['ms']:10.2f} {ratio:>6} {r['bytes']:14,}")
    if r["name"] in FULL_PAGES:
        if r["ms"] > 2 * AIM_MS:
            failures.append(f"{r['kind']} {r['name']}: {r['ms']:.1f} ms, more than twice the aim")
    elif r["bounded"] and r["ms"] > FACTOR * b["ms"] + SLACK_MS:
        failures.append(f"{r['kind']} {r['name']}: {r['ms']:.1f} ms against {b['ms']:.1f} ms on the tiny database")
for d in (tiny, large):
    print(f"\n{d['label']}: start {d['start_s'] * 1000:.0f} ms; RSS at start {d['rss_start'] / 2**20:.1f} MiB, "
          f"after the routes {d['rss_routes'] / 2**20:.1f} MiB, after every answer {d['rss_after'] / 2**20:.1f} MiB ({d['rss_after'] / AIM_RSS:.2f} of 64 MiB), "
          f"after {d['idle_s']:.0f} s idle {d['rss_idle'] / 2**20:.1f} MiB; "
          f"idle CPU {d['idle_cpu'] * 100:.3f} % of a core ({d['idle_cpu'] / AIM_CPU:.2f} of 1 %)")
bounded = [r for r in large["rows"] if r["bounded"]]
slowest = max(bounded, key=lambda r: r["ms"])
print(f"\n{L}: slowest bounded answer {slowest['kind']} {slowest['name']} {slowest['ms']:.1f} ms "
      f"({slowest['ms'] / AIM_MS:.2f} of 50 ms)")
if check and failures:
    print("\nbounded answers that grew with the database:\n  " + "\n  ".join(failures))
    sys.exit(1)
