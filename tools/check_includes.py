#!/usr/bin/env python3
"""Fails when a source file includes a header it may not.

Layers, lowest first: platform, control/buffer, control/dialogs, control/core,
control/net and control/usb (side by side), models, host. A file may include
its own layer and the layers below it; control/net and control/usb never
include each other, and no model folder includes another.
Usage: check_includes.py [source root]
"""
import os
import re
import sys

# Folder and rank; folders of one rank may not include each other.
LAYERS = [("platform", 0), ("control/buffer", 1), ("control/dialogs", 2), ("control/core", 3),
          ("control/net", 4), ("control/usb", 4), ("models", 5), ("host", 6)]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layer folder of a path (for models/, the model's own folder) and its rank."""
    for name, rank in sorted(LAYERS, key=lambda layer: -len(layer[0])):
        if path == name or path.startswith(name + "/"):
            if name == "models":
                parts = path.split("/")
                return ("/".join(parts[:2]) if len(parts) > 2 else name), rank
            return name, rank
    return None, None


def why_refused(rel, target):
    own, own_rank = folder_of(rel)
    to, rank = folder_of(target)
    if own is None or to is None:
        return None
    if rank > own_rank:
        return f"{to} is above {own}"
    if rank == own_rank and to != own:
        return f"{own} may not include {to}"
    return None


def refused_includes(root):
    found = []
    for top in ("platform", "control", "models", "host"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        beside = os.path.join(os.path.dirname(rel), target).replace(os.sep, "/")
                        if os.path.exists(os.path.join(root, beside)):
                            target = os.path.normpath(beside).replace(os.sep, "/")
                        why = why_refused(rel, target)
                        if why:
                            found.append(f"{rel}:{number}: includes {target} ({why})")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = refused_includes(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers")
        return 1
    print("includes point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
