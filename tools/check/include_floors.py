#!/usr/bin/env python3
"""Fails when an include of src/ runs upward or the packages include each
other in a cycle.

    include_floors.py [ROOT]    (ROOT: the repository, default .)

The floors, lowest first, are in floors.txt next to this script: a file may
include its own package and any floor below, never a floor above nor another
package of its own floor. Files under ROOT/tools sit above every floor; a
file of src/ that includes one of them runs upward too. A package of src/
that no floor names fails the check, so that a new directory is placed on a
floor when it is added, not after its first wrong include.

A cycle is also looked for on its own: a package is a module of
src/CMakeLists.txt (lumatrace_module NAME DIRS ...), so the directories of
one library count as one, and A depends on B when a file of A includes a
file of B. Every finding is printed with the include that makes it."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
MODULE = re.compile(r"lumatrace_module\(\s*(\w+)\s+DIRS\s+([^)]*?)(?:\s+DEPS|\s+EXTRA_SOURCES|\))", re.S)
SOURCES = (".h", ".cc")
TOOLS = "tools"


def read_floors(path):
    floors = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                floors.append(line)
    return floors


def read_modules(src):
    modules = {}
    path = os.path.join(src, "CMakeLists.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for name, dirs in MODULE.findall(f.read()):
                for d in dirs.split():
                    modules[d] = name
    return modules


class Layout:
    """Places a file of src/ in its package and its floor."""

    def __init__(self, floors):
        # Exact entries first and the longest first, so that datastore/base
        # is taken before datastore/* hands out datastore/<name>.
        self.entries = []
        for level, floor in enumerate(floors):
            for entry in floor:
                self.entries.append((entry, level))
        self.entries.sort(key=lambda e: (e[0].endswith("/*"), -len(e[0])))

    def place(self, rel):
        """(package, floor) of a path relative to src/, or None."""
        for entry, level in self.entries:
            if entry.endswith("/*"):
                parent = entry[:-2]
                if rel.startswith(parent + "/"):
                    rest = rel[len(parent) + 1:]
                    if "/" in rest:
                        return parent + "/" + rest.split("/", 1)[0], level
            elif rel == entry or rel.startswith(entry + "/"):
                return entry, level
        return None


def sources(top):
    for root, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(root, name)


def includes(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                yield m.group(1)


def resolve(root, src, including, name):
    """Where an include lands: ("src", path relative to src/), ("tools",
    path) or None for a header of the system or of the generated code."""
    local = os.path.join(os.path.dirname(including), name)
    if os.path.exists(local):
        local = os.path.relpath(local, root)
        if local.startswith(TOOLS + os.sep):
            return "tools", local
        return "src", os.path.relpath(os.path.join(root, local), src)
    if os.path.exists(os.path.join(src, name)):
        return "src", os.path.normpath(name)
    if os.path.exists(os.path.join(root, TOOLS, name)):
        return "tools", name
    return None


def find_cycles(packages, edges):
    # Tarjan's strongly connected components: any component of more than one
    # package is a cycle.
    index, low, stack, on_stack, sccs = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            sccs.append(comp)

    sys.setrecursionlimit(10000)
    for v in sorted(packages):
        if v not in index:
            visit(v)
    return [sorted(c) for c in sccs if len(c) > 1]


def main(root):
    src = os.path.join(root, "src")
    here = os.path.dirname(os.path.abspath(__file__))
    floors = read_floors(os.path.join(here, "floors.txt"))
    layout = Layout(floors)
    modules = read_modules(src)

    def module_of(rel):
        return modules.get(os.path.dirname(rel), os.path.dirname(rel))

    findings = []
    unplaced = {}
    packages, edges = set(), {}
    for path in sources(src):
        rel = os.path.relpath(path, src)
        here_place = layout.place(rel)
        if here_place is None:
            unplaced.setdefault(os.path.dirname(rel) or rel, rel)
        pkg = module_of(rel)
        packages.add(pkg)
        for name in includes(path):
            target = resolve(root, src, path, name)
            if target is None:
                continue
            kind, trel = target
            if kind == "tools":
                findings.append(f"upward include: src/{rel} includes {TOOLS}/{trel} (tools sit above src/)")
                continue
            there = module_of(trel)
            if there != pkg:
                edges.setdefault(pkg, {}).setdefault(there, rel)
            there_place = layout.place(trel)
            if here_place is None or there_place is None:
                continue
            (p, level), (q, target_level) = here_place, there_place
            if p == q or there == pkg:
                continue
            if target_level > level:
                findings.append(f"upward include: src/{rel} ({p}, floor {level}) includes {trel} "
                                f"({q}, floor {target_level})")
            elif target_level == level:
                findings.append(f"sideways include: src/{rel} ({p}) includes {trel} ({q}), "
                                f"another package of the same floor")

    for directory, first in sorted(unplaced.items()):
        findings.append(f"no floor for src/{directory} (src/{first}): add it to tools/check/floors.txt")
    for comp in find_cycles(packages, edges):
        findings.append("include cycle between packages: " + ", ".join(comp))
        for a in comp:
            for b, where in sorted(edges.get(a, {}).items()):
                if b in comp:
                    findings.append(f"  {a} -> {b} (first in src/{where})")

    for line in findings:
        print(line)
    if findings:
        return 1
    print(f"includes keep to {len(floors)} floors, no cycle among {len(packages)} packages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
