#!/usr/bin/env python3
"""Turns doc/tallyrigd.1.md into the roff manual page tallyrigd.1.

The source is a small subset of markdown: "% name section" on the first
line, "## HEADING" sections, blank-line paragraphs, "- term" items whose
description follows on lines indented by two spaces, fenced blocks shown
as they are, `code` in bold and *words* in italics. A line "@CONFIG@" is
replaced by every key of the example configuration with its default and
description, so the two never disagree.

Usage: gen_man.py SOURCE EXAMPLE_CONFIG VERSION OUTPUT
"""
import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    return text


def inline(text):
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2:
            out.append("\\fB" + escape(part).replace("-", "\\-") + "\\fR")
        else:
            part = escape(part)
            part = re.sub(r"\*([^*\s][^*]*)\*", r"\\fI\1\\fR", part)
            out.append(part)
    return "".join(out)


def roff_line(text):
    # A line must not start with a control character.
    return "\\&" + text if text[:1] in (".", "'") else text


def config_keys(path):
    """(key, default, description) for every commented key of the example."""
    keys, section, desc, pending = [], "", [], None
    for raw in open(path, encoding="utf-8"):
        line = raw.rstrip("\n")
        body = line.strip()
        if pending is not None and re.match(r"^#- ", body):
            pending[1].append(body[3:])
            continue
        if pending is not None:
            keys.append((pending[0], ", ".join(pending[1]) or "[]", pending[2]))
            pending = None
        if not body:
            desc = []
            continue
        m = re.match(r"^([a-z_]+):\s*$", line)
        if m:
            section, desc = m.group(1), []
            continue
        if body.startswith("# "):
            desc.append(body[2:])
            continue
        m = re.match(r"^#([a-z_]+):(.*)$", body)
        if m:
            indented = line.startswith(" ")
            name = (section + "." if indented else "") + m.group(1)
            value = m.group(2).strip()
            if value == "":
                pending = (name, [], " ".join(desc))
            else:
                keys.append((name, value, " ".join(desc)))
            desc = []
    if pending is not None:
        keys.append((pending[0], ", ".join(pending[1]) or "[]", pending[2]))
    return keys


def main():
    src, example, version, out_path = sys.argv[1:5]
    lines = open(src, encoding="utf-8").read().split("\n")
    out = []
    m = re.match(r"^% (\S+) (\d)$", lines[0])
    if not m:
        sys.exit("gen_man.py: first line must be '% name section'")
    name, section = m.groups()
    out.append('.TH %s %s "" "%s %s" "User Commands"' % (name.upper(), section, name, version))
    # Keys, paths and addresses must read as written: no hyphenation, and
    # ragged right so that a long one does not stretch its line.
    out.append(".nh")
    out.append(".ad l")
    i, para = 1, False
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith("## "):
            heading = line[3:].strip()
            out.append(".SH " + heading)
            para = False
            if heading == "NAME" and i < len(lines):
                # whatis(1) reads "name \- summary".
                out.append(escape(lines[i]).replace(" - ", " \\- ", 1))
                i += 1
        elif line.strip() == "@CONFIG@":
            for key, default, desc in config_keys(example):
                out.append(".TP")
                out.append("\\fB%s\\fR (default: \\fI%s\\fR)" % (escape(key), escape(default)))
                out.append(roff_line(inline(desc)))
            para = False
        elif line.startswith("```"):
            out.append(".PP")
            out.append(".RS 4")
            out.append(".nf")
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(roff_line(escape(lines[i])))
                i += 1
            i += 1
            out.append(".fi")
            out.append(".RE")
            para = False
        elif line.startswith("- "):
            out.append(".TP")
            out.append(roff_line(inline(line[2:])))
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(roff_line(inline(lines[i].strip())))
                i += 1
            para = False
        elif not line.strip():
            para = False
        else:
            if not para:
                out.append(".PP")
                para = True
            out.append(roff_line(inline(line.strip())))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
