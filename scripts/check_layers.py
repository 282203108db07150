#!/usr/bin/python3
"""Checks that the folders of src/ are layers.

Every folder has a rank in LAYERS (bottom first). A file may include
("#include \"...\"", a path below src/) only from its own folder or from a
folder below it; a folder's sub-folders belong to it unless LAYERS names
them. Prints each include that reaches up or into a folder LAYERS does not
name, and exits with 1 when there is one.

    scripts/check_layers.py [--graph] [SRC]    (SRC: default src/ beside scripts/)

--graph prints the folder-level include graph (with counts) instead.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

# Bottom to top. The one list of the order; README.md shows it.
LAYERS = [
    "platform",
    "platform/tools",
    "platform/ui",
    "foundation",
    "report",
    "ipc",
    "downloader",
    "toast",
    "common/hardware",
    "common/nivra_ulex",
    "common/data",
    "telemetry",
    "network",
    "common/feedback",
    "global_config",
    "tool",
    "impl",
    "boot",
    "wrapper",
    "main.cpp",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def layer_of(path):
    """The LAYERS entry that holds `path` (relative to src/), or None."""
    best = None
    for layer in LAYERS:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def includes(src):
    """(file, line number, included path, target below src/) of every quoted include."""
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    # Beside the file first, as the compiler looks.
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), included)).replace(os.sep, "/")
                    target = beside if os.path.isfile(os.path.join(src, beside)) else included
                    yield rel, number, included, target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--graph", action="store_true", help="print the folder-level include graph")
    parser.add_argument("src", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    args = parser.parse_args()
    src = os.path.normpath(args.src)
    if not os.path.isdir(src):
        print(f"check_layers: no folder {src}", file=sys.stderr)
        return 2

    rank = {layer: i for i, layer in enumerate(LAYERS)}
    graph = defaultdict(lambda: defaultdict(int))
    faults = []
    for rel, number, included, target in includes(src):
        own = layer_of(rel)
        if own is None:
            faults.append(f"{src}/{rel}:{number}: the file's folder is not in the layer order")
            continue
        other = layer_of(target)
        if other is None:
            # Only paths below src/ are ours; anything else is a system or generated header.
            top = target.split("/")[0]
            if os.path.isfile(os.path.join(src, target)) or ("/" in target and os.path.isdir(os.path.join(src, top))):
                faults.append(f"{src}/{rel}:{number}: includes \"{included}\" from a folder not in the layer order")
            continue
        if other != own:
            graph[own][other] += 1
        if rank[other] > rank[own]:
            faults.append(f"{src}/{rel}:{number}: includes \"{included}\" from {other}, above {own}")

    if args.graph:
        for layer in LAYERS:
            if layer in graph:
                below = ", ".join(f"{other}({count})" for other, count in
                                  sorted(graph[layer].items(), key=lambda item: rank[item[0]]))
                print(f"{layer} -> {below}")
        return 0
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order (bottom to top: "
              f"{', '.join(LAYERS)})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
