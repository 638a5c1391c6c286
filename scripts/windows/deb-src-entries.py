#!/usr/bin/env python3
# Usage: deb-src-entries.py SOURCE_LIST SOURCE_PARTS OWN_FILE
import glob
import os
import re
import sys

# Source entries for the machine's own package entries: every "deb" entry, from the one-line
# list and the deb822 files apt reads, becomes a "deb-src" entry with the same URIs, suites,
# components and options (keyrings included). Entries that already have their sources, and
# disabled ones, are left out. Written as deb822 stanzas to standard output.
source_list, source_parts, own = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])

ONE_LINE_FIELDS = {"arch": "Architectures", "lang": "Languages", "target": "Targets"}


def field_name(option):
    return ONE_LINE_FIELDS.get(option, "-".join(part.capitalize() for part in option.split("-")))


def one_line_entries(path):
    for raw in open(path, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        match = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if not match:
            continue
        kind, options, uri, suite, components = match.groups()
        fields = [("URIs", uri), ("Suites", suite)]
        if components.strip():
            fields.append(("Components", " ".join(components.split())))
        for option in (options or "").split():
            key, _, value = option.partition("=")
            fields.append((field_name(key), value.replace(",", " ")))
        yield {kind}, fields


def deb822_entries(path):
    text = open(path, encoding="utf-8").read()
    for stanza in re.split(r"\n\s*\n", text):
        fields = []
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
            elif ":" in line:
                key, _, value = line.partition(":")
                fields.append((key.strip(), value.strip()))
        types = {v for k, v in fields if k.lower() == "types" for v in v.split()}
        enabled = [v for k, v in fields if k.lower() == "enabled"]
        if not types or (enabled and enabled[0].lower() == "no"):
            continue
        yield types, [(k, v) for k, v in fields if k.lower() not in ("types", "enabled")]


entries = []
files = [source_list] if os.path.isfile(source_list) else []
files += sorted(glob.glob(os.path.join(source_parts, "*.list")) + glob.glob(os.path.join(source_parts, "*.sources")))
for path in files:
    if os.path.abspath(path) == own:
        continue
    reader = deb822_entries if path.endswith(".sources") else one_line_entries
    entries.extend(reader(path))


def key(fields):
    return tuple(sorted((k.lower(), v) for k, v in fields))


have_sources = {key(fields) for types, fields in entries if "deb-src" in types}
stanzas = []
for types, fields in entries:
    if "deb" in types and key(fields) not in have_sources:
        stanza = "Types: deb-src\n" + "".join("%s: %s\n" % field for field in fields)
        if stanza not in stanzas:
            stanzas.append(stanza)
sys.stdout.write("\n".join(stanzas))
