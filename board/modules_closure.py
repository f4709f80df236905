#!/usr/bin/env python3
"""Prints the module files (relative to the modules folder) that the named
kernel modules need, dependencies first, read from a modules.dep file.

    modules_closure.py MODULES.DEP NAME...
"""
import os
import sys


def canonical(name):
    return name.replace("-", "_")


def main():
    deps = {}
    by_name = {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
            base = os.path.basename(path).split(".ko")[0]
            by_name[canonical(base)] = path
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps.get(path, []):
            visit(dep)
        order.append(path)

    for name in sys.argv[2:]:
        path = by_name.get(canonical(name))
        if path is None:
            sys.exit(f"module {name} not found (built in?)")
        visit(path)
    print("\n".join(order))


if __name__ == "__main__":
    main()
