#!/usr/bin/env python3
"""Prints the include graph of src/ by folder and fails on a wrong arrow.

The folders stand in layers, lowest first. A file may include its own folder,
a folder of its own layer and the layers below it; never a layer above. The
service families share one layer: one may use another, as long as no two of
them need each other (the graph of the whole tree has no cycle).

Usage: scripts/check_layers.py [src-dir]
Exit status 0 when every arrow points down or sideways without a cycle,
1 otherwise (each wrong arrow is named with the files that make it), 2 when a
folder has no place in the layers yet.
"""
import os
import re
import sys

# Lowest first. A new folder under src/ takes its place here.
LAYERS = [
    ("util and platform", ["util", "platform"]),
    ("core", ["core"]),
    ("tally", ["tally"]),
    ("store", ["store"]),
    ("sync", ["sync"]),
    ("services", ["receivables", "entries", "assistant", "cctv", "reminders", "posting", "features",
                  "mobile", "gp", "compliance", "confirm", "quotes", "setup", "maintenance"]),
    ("web", ["web"]),
    ("app", ["app"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
SOURCE_ENDINGS = (".hpp", ".cpp", ".h", ".cc", ".ipp")


def rank_of():
    ranks = {}
    for i, (_, folders) in enumerate(LAYERS):
        for f in folders:
            ranks[f] = i
    return ranks


def read_graph(src):
    """{folder: {included folder: [files that include it]}} over every source file."""
    graph = {}
    for top in sorted(os.listdir(src)):
        top_path = os.path.join(src, top)
        if not os.path.isdir(top_path):
            continue
        edges = graph.setdefault(top, {})
        for root, dirs, files in os.walk(top_path):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target == top or not os.path.isdir(os.path.join(src, target)):
                            continue
                        edges.setdefault(target, []).append(os.path.relpath(path, os.path.dirname(src)))
    return graph


def find_cycles(graph):
    """The folders of each strongly connected part with more than one folder."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative Tarjan: the graph is small, but recursion is not needed.
        work = [(v, iter(sorted(graph.get(v, {}))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, {})))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    part.append(w)
                    if w == node:
                        break
                if len(part) > 1:
                    parts.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return parts


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src"))
    ranks = rank_of()
    graph = read_graph(src)

    unplaced = sorted(f for f in graph if f not in ranks)
    if unplaced:
        for f in unplaced:
            print(f"src/{f}/ has no layer: give it its place in LAYERS of {os.path.relpath(__file__)}")
        return 2

    def order(f):
        return (ranks[f], f)

    upward = []
    print("Include graph of src/ by folder (layers lowest first; ^ marks an arrow upward):")
    for layer, (title, _) in enumerate(LAYERS):
        members = sorted((f for f in graph if ranks[f] == layer), key=order)
        if not members:
            continue
        print(f"[{title}]")
        for f in members:
            arrows = []
            for target in sorted(graph[f], key=order):
                up = ranks[target] > ranks[f]
                arrows.append(("^" if up else "") + target)
                if up:
                    upward.append((f, target))
            print(f"  {f} -> {', '.join(arrows) if arrows else '(nothing)'}")

    cycles = find_cycles(graph)
    status = 0
    for f, target in upward:
        status = 1
        files = graph[f][target]
        print(f"\nUPWARD: {f} ({LAYERS[ranks[f]][0]}) includes {target} ({LAYERS[ranks[target]][0]}) in:")
        for path in sorted(set(files)):
            print(f"  {path}")
    for part in cycles:
        status = 1
        print(f"\nCYCLE: these folders include each other: {', '.join(part)}")
        for f in part:
            for target in sorted(graph[f]):
                if target in part:
                    print(f"  {f} -> {target}: {', '.join(sorted(set(graph[f][target])))}")
    if status == 0:
        print("\nNo folder includes a layer above it, and the graph has no cycle.")
    return status


if __name__ == "__main__":
    sys.exit(main())
