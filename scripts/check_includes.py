#!/usr/bin/env python3
"""Checks that every #include "internal/..." follows the module map.

The map is the indented lines with arrows in CONTRIBUTING.md's "Module map"
section: in each line a module may include the modules of the steps to its
left (steps are separated by arrows, modules of one step by commas). An
include is allowed when some line puts the included module to the left of
the including one, or both are the same module. Inside internal/platform
the folders are the modules ("platform/text"; "platform" alone is the files
directly in it); elsewhere a folder of internal/ is one module and cmd/ is
the module "cmd". Files under tests/, fuzz/ and bench/ are not checked.

Usage: check_includes.py <source root>. Prints one line per include
against the map and exits 1 when there is any, 0 otherwise.
"""

import pathlib
import re
import sys

ARROW = "\u2190"
INCLUDE = re.compile(r'^\s*#\s*include\s+"(internal/[^"]+)"')


def read_map(contributing):
    """The lines of the map, each a list of steps, each a set of names."""
    text = contributing.read_text(encoding="utf-8")
    start = text.find("## Module map")
    if start < 0:
        raise SystemExit("CONTRIBUTING.md has no \"## Module map\" section")
    end = text.find("\n## ", start + 1)
    lines = []
    for line in text[start:end if end > 0 else len(text)].splitlines():
        if line.startswith("    ") and ARROW in line:
            lines.append([{m.strip() for m in step.split(",") if m.strip()} for step in line.split(ARROW)])
    if not lines:
        raise SystemExit("CONTRIBUTING.md's module map has no lines with arrows")
    return lines


def module_of(rel):
    """The module of a path below the root, or None for unchecked code."""
    parts = rel.split("/")
    if parts[0] == "cmd":
        return "cmd"
    if parts[0] != "internal" or len(parts) < 3:
        return None
    if parts[1] == "platform":
        return "platform/" + parts[2] if len(parts) > 3 else "platform"
    return parts[1]


def step_of(line, name):
    for i, step in enumerate(line):
        if name in step:
            return i
    return None


def top(name):
    return name.split("/")[0]


def allowed(lines, frm, to):
    """Whether module `frm` may include module `to`."""
    if frm == to:
        return True
    # Across modules the whole of platform is one step; inside it, its folders.
    if top(frm) != top(to):
        frm, to = top(frm), top(to)
    for line in lines:
        a, b = step_of(line, frm), step_of(line, to)
        if a is not None and b is not None and b < a:
            return True
    return False


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: check_includes.py <source root>")
    root = pathlib.Path(sys.argv[1])
    lines = read_map(root / "CONTRIBUTING.md")
    named = set().union(*(step for line in lines for step in line))
    faults = []
    for path in sorted(list(root.glob("internal/**/*")) + list(root.glob("cmd/**/*"))):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        frm = module_of(rel)
        if frm is None:
            continue
        for number, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            to = module_of(m.group(1))
            for name in (frm, to):
                checked = name if top(frm) == top(to) else top(name)
                if checked not in named:
                    faults.append(f"{rel}:{number}: {checked} is not in the module map of CONTRIBUTING.md")
            if to is not None and not allowed(lines, frm, to):
                faults.append(f"{rel}:{number}: {frm} includes {m.group(1)} of {to}, against the module map")
    for fault in dict.fromkeys(faults):
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the module map of CONTRIBUTING.md")
        return 1
    print("every include follows the module map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
