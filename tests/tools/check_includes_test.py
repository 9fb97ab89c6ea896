#!/usr/bin/env python3
"""The include check on small trees: what it lets pass and what it refuses.

Usage: check_includes_test.py <check_includes.py>
"""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

# (file, the header it includes, refused)
CASES = [
    ("control/core/a.cpp", "control/buffer/storage/b.h", False),
    ("control/net/a.cpp", "control/core/b.h", False),
    ("control/usb/a.cpp", "control/core/b.h", False),
    ("models/tarvel_z/a.cpp", "control/usb/b.h", False),
    ("models/tarvel_z/a.cpp", "models/tarvel_z/b.h", False),
    ("host/a.cpp", "models/tarvel_w/b.h", False),
    ("models/tarvel_z/a.cpp", "models/tarvel_w/b.h", True),
    ("control/net/a.cpp", "control/usb/b.h", True),
    ("control/usb/a.cpp", "control/net/b.h", True),
    ("control/core/a.cpp", "control/net/b.h", True),
    ("control/buffer/images/a.cpp", "control/core/b.h", True),
    ("control/usb/a.cpp", "models/tarvel_w/b.h", True),
    ("models/tarvel_k/a.cpp", "host/b.h", True),
]


def run(tree):
    return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)


def main():
    failures = 0
    for source, header, refused in CASES:
        with tempfile.TemporaryDirectory() as tree:
            for rel, text in ((source, f'#include "{header}"\n'), (header, "#pragma once\n")):
                path = os.path.join(tree, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            result = run(tree)
            named = f"{source}:1: includes {header}" in result.stdout
            if (result.returncode != 0) != refused or named != refused:
                print(f"FAIL {source} -> {header}: exit {result.returncode}, output {result.stdout!r}")
                failures += 1
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
