#!/usr/bin/env python3
"""Checks the module rules of the top CMakeLists.txt against the tree:

  - every source file of a module's folder is named in its SOURCES, and every name there exists;
  - every `#include "…"` of a module's files (sources and headers of its folder) names a header
    of the module itself or of a module it links, directly or through those it links.

The program `zorna` (the commands in src/ itself) counts as a module of the folder src/.

    tools/check_modules.py [source-folder]

Prints each breach and exits 1; silent and 0 when the tree keeps to the rules.
"""
import os
import re
import sys

MODULE = re.compile(r"zorna_module\(\s*(\w+)\s+(\S+)\s+SOURCES\s+(.*?)\s+LINKS\s+(.*?)\)", re.S)
PROGRAM = re.compile(r"add_executable\(zorna\s+(.*?)\)\s*target_link_libraries\(zorna\s+PRIVATE\s+(.*?)\)",
                     re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_modules(root):
    text = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    modules = {}
    for name, folder, sources, links in MODULE.findall(text):
        modules[name] = {
            "dir": folder,
            "sources": sources.split(),
            "links": [l for l in links.split() if l.startswith("zorna_")],
        }
    program = PROGRAM.search(text)
    if not program:
        sys.exit("CMakeLists.txt: add_executable(zorna …) not found")
    modules["zorna"] = {
        "dir": "src",
        "sources": [os.path.basename(s) for s in program.group(1).split()],
        "links": [l for l in program.group(2).split() if l.startswith("zorna_")],
    }
    return modules


def reachable(modules, name):
    seen = set()
    stack = [name]
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        stack.extend(modules.get(current, {}).get("links", []))
    return seen


def owner(modules, include):
    """The module whose folder holds the included header: the longest matching folder."""
    folder = os.path.dirname(os.path.join("src", include))
    best = None
    for name, module in modules.items():
        if folder == module["dir"] and (best is None or len(module["dir"]) > len(modules[best]["dir"])):
            best = name
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    modules = read_modules(root)
    breaches = []
    for name, module in sorted(modules.items()):
        folder = os.path.join(root, module["dir"])
        present = sorted(f for f in os.listdir(folder) if f.endswith(".cpp"))
        for missing in sorted(set(present) - set(module["sources"])):
            breaches.append(f"{module['dir']}/{missing}: not in the SOURCES of {name}")
        for stale in sorted(set(module["sources"]) - set(present)):
            breaches.append(f"{module['dir']}/{stale}: in the SOURCES of {name}, but not there")
        allowed = reachable(modules, name)
        for file in sorted(os.listdir(folder)):
            if not file.endswith((".cpp", ".hpp")):
                continue
            text = open(os.path.join(folder, file), encoding="utf-8").read()
            for include in INCLUDE.findall(text):
                target = owner(modules, include)
                if target is None:
                    breaches.append(f"{module['dir']}/{file}: includes {include}, which no module holds")
                elif target not in allowed:
                    breaches.append(f"{module['dir']}/{file}: includes {include} of {target}, "
                                    f"which {name} does not link")
    for line in breaches:
        print(line)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
