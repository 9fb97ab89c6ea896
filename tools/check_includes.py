#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Layers, lowest first: platform, control/buffer, control/dialogs, control/link,
models, host. A file may include its own layer and the layers below it.
Usage: check_includes.py [source root]
"""
import os
import re
import sys

LAYERS = ["platform", "control/buffer", "control/dialogs", "control/link", "models", "host"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    for rank in range(len(LAYERS) - 1, -1, -1):
        if path == LAYERS[rank] or path.startswith(LAYERS[rank] + "/"):
            return rank
    return None


def upward_includes(root):
    found = []
    for top in ("platform", "control", "models", "host"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                own = layer_of(rel)
                if own is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        beside = os.path.join(os.path.dirname(rel), target).replace(os.sep, "/")
                        if os.path.exists(os.path.join(root, beside)):
                            target = os.path.normpath(beside).replace(os.sep, "/")
                        rank = layer_of(target)
                        if rank is not None and rank > own:
                            found.append(f"{rel}:{number}: includes {target} ({LAYERS[rank]} is above {LAYERS[own]})")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = upward_includes(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} upward include(s)")
        return 1
    print("includes point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
