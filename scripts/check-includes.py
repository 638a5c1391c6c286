#!/usr/bin/env python3
"""Holds the tree's layers: each folder includes only its own files and those of the folders
it may use, so that no include runs upward. The allowed directions are this table, and only
this table: a new folder, or a new arrow, is added here first.

Each quoted include ("folder/file.h", or a public header "IZEM.h") of every tracked source is
checked. Angle-bracket includes (Qt, the C++ library, the system) are not ours and pass.
"""
import fnmatch
import re
import subprocess
import sys
from pathlib import Path

# folder -> the folders its files may include besides their own. "include" is the host's
# public headers (included by bare name). Listed from the top of the tree to its bottom.
MAY_USE = {
    "tests": "*",
    "bench": "*",
    "fuzz": "*",
    "examples": ["include"],
    "tools": ["include", "records", "links", "peers", "formats", "platform", "contract"],
    "client": ["include", "records", "links", "formats", "platform", "contract"],
    "records": ["include", "formats", "platform", "contract"],
    "links": ["include", "formats", "platform", "contract"],
    "peers/actionlog": ["include", "formats", "platform", "contract"],
    "peers/collector": ["include", "peers/comserver", "formats", "platform", "contract"],
    "peers/forwarder": ["include", "peers/comserver", "formats", "platform", "contract"],
    "peers/comserver": ["platform", "contract"],
    "peers/vrncommon": ["contract"],
    "platform": ["include", "contract"],
    # The formats (JSON text) stand on Qt alone.
    "formats": [],
    "emulation": [],
    # The COM types come from the system's headers on Windows and from their stand-in here.
    "contract": ["emulation"],
    "include": [],
}

# The Linux stand-in for Windows is reached only from the files that replace Windows on
# Linux: a layer's *_posix.cpp files.
EMULATION_USERS = ["*_posix.cpp"]

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|in)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    best = None
    for folder in MAY_USE:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def target_layer(include, including_file, root):
    """The layer an include names: a path from the source root, or a public header."""
    if "/" not in include:
        if (root / "include" / include).exists():
            return "include"
        if (root / Path(including_file).parent / include).exists():
            return layer_of(including_file)  # beside the file: its own layer
        return None
    return layer_of(include)


def main():
    root = Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files"], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split()
    faults = []
    for path in files:
        if not SOURCE.search(path):
            continue
        layer = layer_of(path)
        if layer is None:
            continue
        allowed = MAY_USE[layer]
        text = (root / path).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            include = match.group(1)
            target = target_layer(include, path, root)
            if target is None:
                if (root / include).exists():
                    faults.append(f"{path}:{number}: {include} is in no layer of the table")
                continue  # else made in the build tree (ZEMVersion.h, moc files)
            if target == layer or allowed == "*":
                continue
            if any(target == a or target.startswith(a + "/") for a in allowed):
                continue
            if target == "emulation" and any(fnmatch.fnmatch(Path(path).name, p) for p in EMULATION_USERS):
                continue
            faults.append(f"{path}:{number}: {layer} may not include {include} ({target})")
    if faults:
        print("includes that run against the layers (scripts/check-includes.py lists the allowed "
              "directions):", file=sys.stderr)
        print("\n".join(faults), file=sys.stderr)
        return 1
    print("includes: every one runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
