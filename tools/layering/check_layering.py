#!/usr/bin/env python3
"""Checks the include lines of src/ against the floors of the code base.

Floors, from the ground up: platform, yaml, core/base, the core families, server, cli, main.
A file may include its own floor and the floors below it. Core families form no cycle, and
one family reaches another only through that family's public header core/<family>/<family>.h
(src/server and src/cli are held to the same rule). core/base and platform are foundations:
every header there is open to the floors above.

Usage: check_layering.py SRC_DIR      prints each fault, exits 1 when there is one
       check_layering.py --self-test  checks the rules on a small made-up tree
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
FLOORS = {'platform': 0, 'yaml': 1, 'base': 2, 'family': 3, 'server': 4, 'cli': 5, 'main': 6}


def place(path):
    """(floor, family) of a path relative to src/, or None for a path outside the tree."""
    parts = path.split('/')
    top = parts[0]
    if top == 'main.cpp':
        return 'main', None
    if top in ('platform', 'yaml', 'server', 'cli'):
        return top, None
    if top == 'core' and len(parts) > 2:
        if parts[1] == 'base':
            return 'base', None
        return 'family', parts[1]
    return None


def is_public_header(include, family):
    return include == 'core/%s/%s.h' % (family, family)


def check(src):
    faults = []
    edges = {}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, '/')
            here = place(rel)
            if here is None:
                continue
            with open(full, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    there = place(inc)
                    if there is None or not os.path.exists(os.path.join(src, inc)):
                        continue
                    where = '%s:%d: includes "%s"' % (rel, number, inc)
                    if FLOORS[there[0]] > FLOORS[here[0]]:
                        faults.append('%s: %s may not include from %s' % (where, here[0], there[0]))
                        continue
                    if there[0] != 'family' or there[1] == here[1]:
                        continue
                    if here[0] == 'family':
                        edges.setdefault(here[1], {}).setdefault(there[1], where)
                    if not is_public_header(inc, there[1]):
                        faults.append('%s: another family\'s private header; include core/%s/%s.h'
                                      % (where, there[1], there[1]))
    faults.extend(cycles(edges))
    return faults


def cycles(edges):
    """One fault per cycle between families, named by one include of each step."""
    faults, seen, done = [], set(), set()

    def visit(node, path):
        if node in path:
            loop = path[path.index(node):] + [node]
            key = frozenset(loop)
            if key not in seen:
                seen.add(key)
                steps = [edges[a][b] for a, b in zip(loop, loop[1:])]
                faults.append('cycle between families %s: %s' % (' -> '.join(loop), '; '.join(steps)))
            return
        if node in done:
            return
        for nxt in sorted(edges.get(node, {})):
            visit(nxt, path + [node])
        done.add(node)

    for node in sorted(edges):
        visit(node, [])
    return faults


def self_test():
    tree = {
        'platform/fs/disk.h': '#include "core/base/store.h"\n',
        'core/base/store.h': '#include "platform/fs/disk.h"\n',
        'yaml/reader.h': '#include "core/base/store.h"\n',
        'core/a/a.h': '#include "core/b/b.h"\n',
        'core/a/inner.h': '#include "core/b/detail/deep.h"\n#include "server/app.h"\n',
        'core/b/b.h': '#include "core/a/a.h"\n#include "core/a/inner.h"\n',
        'core/b/detail/deep.h': '',
        'server/app.h': '#include "cli/run.h"\n#include "core/a/a.h"\n',
        'cli/run.h': '#include "server/app.h"\n#include "core/base/store.h"\n',
    }
    want = [
        'core/a/inner.h:1: includes "core/b/detail/deep.h": another family\'s private header',
        'core/a/inner.h:2: includes "server/app.h": family may not include from server',
        'core/b/b.h:2: includes "core/a/inner.h": another family\'s private header',
        'platform/fs/disk.h:1: includes "core/base/store.h": platform may not include from base',
        'server/app.h:1: includes "cli/run.h": server may not include from cli',
        'yaml/reader.h:1: includes "core/base/store.h": yaml may not include from base',
        'cycle between families a -> b -> a',
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
        got = check(root)
    missing = [w for w in want if not any(g.startswith(w) for g in got)]
    extra = [g for g in got if not any(g.startswith(w) for w in want)]
    for w in missing:
        print('self-test: not reported: ' + w)
    for g in extra:
        print('self-test: reported wrongly: ' + g)
    print('self-test: %d of %d faults reported as they should be' % (len(want) - len(missing), len(want)))
    return 1 if missing or extra else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2].strip(), file=sys.stderr)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print('%d include fault(s)' % len(faults))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
