#!/usr/bin/env python3
"""Fails when the packages under src/ include each other in a cycle.

A package is a module of src/CMakeLists.txt (lumatrace_module NAME DIRS
...), so the directories of one library count as one; a directory no module
names is a package of its own. Package A depends on package B when a file
of A includes a file of B. Every cycle found is printed with the includes
that make it."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


MODULE = re.compile(r"lumatrace_module\(\s*(\w+)\s+DIRS\s+([^)]*?)(?:\s+DEPS|\s+EXTRA_SOURCES|\))",
                    re.S)
MODULE_OF = {}


def package_of(path):
    directory = os.path.dirname(path)
    return MODULE_OF.get(directory, directory)


def main(src):
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        for name, dirs in MODULE.findall(f.read()):
            for d in dirs.split():
                MODULE_OF[d] = name
    packages = set()
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith((".h", ".cc")):
                packages.add(package_of(os.path.join(os.path.relpath(root, src), name)))
    edges = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cc")):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            pkg = package_of(rel)
            with open(os.path.join(root, name), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = package_of(m.group(1))
                    if target == pkg or target not in packages:
                        continue
                    edges.setdefault(pkg, {}).setdefault(target, rel)

    # Tarjan's strongly connected components: any component of more than
    # one package is a cycle.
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
    cycles = [sorted(c) for c in sccs if len(c) > 1]
    for comp in cycles:
        print("include cycle between packages: " + ", ".join(comp))
        for a in comp:
            for b, where in sorted(edges.get(a, {}).items()):
                if b in comp:
                    print(f"  {a} -> {b} (first in {where})")
    if not cycles:
        print(f"no include cycle among {len(packages)} packages")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
