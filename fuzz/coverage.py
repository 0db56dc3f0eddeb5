#!/usr/bin/env python3
"""Prints covered branch outcomes per handler from `llvm-cov export` JSON.

  coverage.py HANDLERS EXPORT.json CXXFILT

A handler's figure sums every function whose demangled name (parameters
removed) matches its expression; a branch has two outcomes (taken, not
taken), as llvm-cov counts them. Handlers not linked into the target print
are left out.
"""
import json
import re
import subprocess
import sys


def strip_params(name):
    # Cut at the parameter list that belongs to the function itself: the
    # first '(' outside template brackets and outside "(anonymous namespace)".
    depth = 0
    i = 0
    while i < len(name):
        if name.startswith("(anonymous namespace)", i):
            i += len("(anonymous namespace)")
            continue
        c = name[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return name[:i]
        i += 1
    return name


def main():
    handlers_path, export_path, cxxfilt = sys.argv[1:4]
    handlers = []
    for line in open(handlers_path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        label, expr = line.split(None, 1)
        handlers.append((label, re.compile(expr.strip())))
    data = json.load(open(export_path))
    funcs = [f for d in data["data"] for f in d.get("functions", [])]
    mangled = [f["name"].split(":", 1)[-1] for f in funcs]
    out = subprocess.run([cxxfilt], input="\n".join(mangled), capture_output=True, text=True, check=True).stdout
    names = [strip_params(n) for n in out.split("\n")[: len(funcs)]]
    print(f"{'handler':<26} {'branches':>15}  functions")
    for label, rx in handlers:
        covered = total = 0
        hits = set()
        for f, n in zip(funcs, names):
            if not rx.fullmatch(n):
                continue
            hits.add(n)
            for b in f.get("branches", []):
                total += 2
                covered += (b[4] > 0) + (b[5] > 0)
        if hits:
            pct = 100.0 * covered / total if total else 0.0
            print(f"{label:<26} {covered:>6}/{total:<4} {pct:3.0f}%  {len(hits)}")


if __name__ == "__main__":
    main()
