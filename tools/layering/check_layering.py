#!/usr/bin/env python3
"""Checks the include lines of src/ against the floors of the code base.

Floors, from the ground up: platform, yaml, core/base, the core families, server, cli, main.
A file may include its own floor and the floors below it. Core families form no cycle, and
one family reaches another only through that family's public header core/<family>/<family>.h
(src/server and src/cli are held to the same rule). core/base and platform are foundations:
every header there is open to the floors above.

An include is read the way the compiler finds it: a quoted one against the including file's
folder first and then against src/, an angle one against src/ only. One that resolves to no
file under src/ (a system or library header) is not ours and is left alone.

Usage: check_layering.py SRC_DIR      prints each fault, exits 1 when there is one
       check_layering.py --self-test  checks the rules on a small made-up tree
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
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


def resolve(src, folder, quoted, include):
    """The path relative to src/ of the file an include line reaches, or None when none under src/."""
    tried = [os.path.join(folder, include)] if quoted else []
    tried.append(os.path.join(src, include))
    for candidate in tried:
        if os.path.isfile(candidate):
            rel = os.path.relpath(os.path.normpath(candidate), src).replace(os.sep, '/')
            return None if rel == '..' or rel.startswith('../') else rel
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
                    quoted = m.group(1) is not None
                    written = m.group(1) if quoted else m.group(2)
                    inc = resolve(src, dirpath, quoted, written)
                    there = place(inc) if inc is not None else None
                    if there is None:
                        continue
                    where = '%s:%d: includes %s' % (rel, number, '"%s"' % written if quoted else '<%s>' % written)
                    if inc != written:
                        where += ' (%s)' % inc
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
        # Every spelling the compiler accepts: angle brackets read from src/, quotes read from
        # the file's own folder first. System headers are not ours.
        'core/c/c.cpp': '#include <core/b/detail/deep.h>\n#include "../b/detail/deep.h"\n'
                        '#include <vector>\n#include "c.h"\n',
        'core/c/c.h': '#include <string.h>\n',
        'platform/fs/disk.cpp': '#include "disk.h"\n#include "../../server/app.h"\n',
        # A folder-relative file wins over the one under src/ of the same name, for quotes only.
        'core/c/server/app.h': '',
        'core/c/local.cpp': '#include "server/app.h"\n#include <server/app.h>\n',
    }
    want = [
        'core/a/inner.h:1: includes "core/b/detail/deep.h": another family\'s private header',
        'core/a/inner.h:2: includes "server/app.h": family may not include from server',
        'core/b/b.h:2: includes "core/a/inner.h": another family\'s private header',
        'platform/fs/disk.h:1: includes "core/base/store.h": platform may not include from base',
        'server/app.h:1: includes "cli/run.h": server may not include from cli',
        'yaml/reader.h:1: includes "core/base/store.h": yaml may not include from base',
        'cycle between families a -> b -> a',
        'core/c/c.cpp:1: includes <core/b/detail/deep.h>: another family\'s private header',
        'core/c/c.cpp:2: includes "../b/detail/deep.h" (core/b/detail/deep.h): another family\'s private header',
        'platform/fs/disk.cpp:2: includes "../../server/app.h" (server/app.h): platform may not include from server',
        'core/c/local.cpp:2: includes <server/app.h>: family may not include from server',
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
