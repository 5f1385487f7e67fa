#!/usr/bin/env python3
"""Every source file of src/ read by clang, which refuses a [[nodiscard]] result dropped or
a result bound to a name never used.

GCC 12 ignores [[nodiscard]] on a virtual member function (the Disk seam's calls), so the
build alone lets a dropped result of one through; clang does not. Each file is only parsed
(-fsyntax-only) with the build's own flags, side by side, and every other warning is off. The
headers most files include are parsed once, into a precompiled header each parse loads: most
of a parse is its headers.

Usage: clang_unused_results.py BUILD_DIR SRC_DIR   prints clang's refusals, exits 1 on any
  QUILLMESH_CLANG_JOBS   how many files at once (default: the number of processors)
Exits 77 (a skip) when clang++ is not installed.
"""
import json
import os
import shlex
import shutil
import subprocess
import re
import sys
import tempfile
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

# What the build's GCC command holds that a parse does not need or clang does not take.
DROPPED = {'-c', '-MD', '-MMD'}
DROPPED_WITH_VALUE = {'-o', '-MT', '-MF', '-MQ'}
CHECKS = ['-fsyntax-only', '-Wno-everything', '-Werror=unused-result', '-Werror=unused-variable']


def common_headers(src):
    """The headers included directly by many source files of src/: the system's first."""
    counts = Counter()
    for dirpath, _, files in os.walk(src):
        for name in files:
            if name.endswith('.cpp'):
                with open(os.path.join(dirpath, name), encoding='utf-8', errors='replace') as f:
                    counts.update(re.findall(r'^#include ([<"][^>"]+[>"])', f.read(), re.M))
    system = sorted(h for h, n in counts.items() if h.startswith('<') and n >= 3 and
                    h != '<iomanip>')
    own = sorted(h for h, n in counts.items() if h.startswith('"') and n >= 20 and
                 os.path.isfile(os.path.join(src, h.strip('"'))))
    return ''.join('#include %s\n' % h for h in system + own)


def flags_of(command):
    """The options of a parse command, less the file: what a precompiled header must share."""
    return tuple(command[1:-1])


def parse_command(entry, clang):
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in DROPPED or a == entry['file']:
            continue
        if a in DROPPED_WITH_VALUE:
            skip = True
            continue
        if a.startswith(('-W', '-O', '-g')):
            continue
        out.append(a)
    return out + CHECKS + [entry['file']]


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    build, src = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    clang = shutil.which('clang++')
    if not clang:
        print('clang++ is not installed (scripts/setup installs it): the parse is skipped')
        return 77
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        entries = [e for e in json.load(f)
                   if os.path.abspath(e['file']).startswith(src + os.sep)]
    if not entries:
        print('no source of %s in %s/compile_commands.json' % (src, build))
        return 1
    jobs = int(os.environ.get('QUILLMESH_CLANG_JOBS', '0')) or os.cpu_count() or 2

    commands = {e['file']: parse_command(e, clang) for e in entries}
    groups = Counter(flags_of(c) for c in commands.values())
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        header = os.path.join(tmp, 'common.h')
        with open(header, 'w', encoding='utf-8') as f:
            f.write(common_headers(src))
        pchs = {}
        for n, (flags, count) in enumerate(groups.most_common()):
            if count < 10:
                continue
            pch = os.path.join(tmp, 'common-%d.pch' % n)
            made = subprocess.run([clang] + [a for a in flags if a != '-fsyntax-only'] +
                                  ['-x', 'c++-header', header, '-o', pch],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if made.returncode != 0:
                failed += 1
                print(made.stdout.rstrip())
                continue
            pchs[flags] = pch

        def parse(entry):
            command = commands[entry['file']]
            pch = pchs.get(flags_of(command))
            if pch:
                command = command[:1] + ['-include-pch', pch] + command[1:]
            done = subprocess.run(command, cwd=entry['directory'], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            if done.returncode != 0 and pch:
                # Headers the file does not include can change what its names mean (an
                # argument-dependent lookup finding std::quoted): only its own parse counts.
                done = subprocess.run(commands[entry['file']], cwd=entry['directory'],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            return entry['file'], done.returncode, done.stdout

        with ThreadPoolExecutor(max_workers=jobs) as pool:
            for path, code, text in pool.map(parse, sorted(entries, key=lambda e: e['file'])):
                if code != 0:
                    failed += 1
                    print(text.rstrip())
    print('%d of %d files of %s refused' % (failed, len(entries), os.path.relpath(src)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
