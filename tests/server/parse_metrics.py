#!/usr/bin/env python3
# Parses a Prometheus text exposition on standard input with the reference
# client library's parser and prints one JSON object per sample:
# {"family", "type", "name", "labels", "value"}. A parse error exits 1.
import json
import math
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed (scripts/install-deps --test)", file=sys.stderr)
    sys.exit(3)

text = sys.stdin.read()
try:
    for fam in text_string_to_metric_families(text):
        for s in fam.samples:
            v = s.value
            print(json.dumps({"family": fam.name, "type": fam.type, "name": s.name, "labels": s.labels,
                              "value": None if math.isnan(v) else v}, sort_keys=True))
except Exception as e:  # the parser raises ValueError and friends
    print(f"parse error: {e}", file=sys.stderr)
    sys.exit(1)
