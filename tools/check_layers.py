#!/usr/bin/env python3
"""Checks the include graph between the folders under src/: a folder includes
only itself and the folders below it, so the graph has no cycle.

Usage: check_layers.py <src folder>. Prints each include that goes upwards or
sideways, or names an unknown folder, and exits with 1 when there is one.
check_layers.py --self-test checks that a made-up tree with such includes is
refused and one without them is accepted."""

import pathlib
import re
import sys
import tempfile

# Bottom to top; folders on one level stand alone and include none of each other.
LEVELS = [
    ["common"],
    ["shell"],
    ["store", "engine", "media"],
    ["analysis"],
    ["export"],
    ["dialogs", "desktop"],
    ["app"],
]
LEVEL = {folder: i for i, names in enumerate(LEVELS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in LEVEL:
            yield f"{path}: folder '{folder}' has no place in the layers"
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target == folder or target == "support":  # support: tests/support
                continue
            if target not in LEVEL:
                yield f"{path}:{number}: includes unknown folder '{target}'"
            elif LEVEL[target] >= LEVEL[folder]:
                yield f"{path}:{number}: '{folder}' includes '{target}', which is not below it"


def self_test() -> int:
    cases = [
        ({"store/a.cpp": '#include "common/x.h"\n#include "store/a.h"\n'}, 0),
        ({"app/a.cpp": '#include "export/x.h"\n#include "support/temp_dir.h"\n'}, 0),
        ({"engine/a.cpp": '#include "analysis/x.h"\n'}, 1),   # upwards
        ({"store/a.cpp": '  #  include "media/x.h"\n'}, 1),   # sideways
        ({"extra/a.cpp": "\n"}, 1),                           # no place
    ]
    failures = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            found = len(list(violations(pathlib.Path(root))))
            if found != expected:
                print(f"self-test: {files} gave {found} findings, expected {expected}")
                failures += 1
    return 1 if failures else 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = list(violations(pathlib.Path(sys.argv[1])))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
