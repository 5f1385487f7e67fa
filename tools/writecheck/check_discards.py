#!/usr/bin/env python3
"""Lists every result that src/ drops on purpose.

Results of writes, moves, removals and appends are [[nodiscard]] and the build refuses one left
unread. What remains are the deliberate drops: a call cast to (void) (also "(void)!"), assigned
to std::ignore, or bound to a name marked [[maybe_unused]]. Each must be on the allow-list
beside this file: "file | call | count | why", the why saying what losing the result costs
nobody. A drop the list does not hold fails, named by file and line; an entry that allows more
than the file holds fails too, so the list only shrinks with the code.

Usage: check_discards.py SRC_DIR [ALLOW_LIST]   prints each fault, exits 1 when there is one
       check_discards.py --self-test             plants a drop in a copy and sees it fail
"""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from source_text import strip_code  # noqa: E402

DEFAULT_ALLOW = os.path.join(HERE, 'allowed_discards.txt')

# A drop and the call it drops: the last name before the call's "(".
DROP = re.compile(r'\(void\)\s*!?\s*([A-Za-z_:][\w:]*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*)\s*[\(<{]'
                  r'|std::ignore\s*=\s*([A-Za-z_:][\w:]*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*)\s*\('
                  r'|\[\[maybe_unused\]\]\s*(?:const\s+)?[\w:<>]+&?\s+\w+\s*=\s*'
                  r'([A-Za-z_:][\w:]*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*)\s*\(')


def call_name(expr):
    return re.split(r'::|\.|->', expr.replace(' ', ''))[-1]


def find_drops(src):
    found = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h', '.hpp', '.cc')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                code = strip_code(f.read())
            for lineno, line in enumerate(code.split('\n'), 1):
                for m in DROP.finditer(line):
                    expr = m.group(1) or m.group(2) or m.group(3)
                    found.append((rel, lineno, call_name(expr)))
    return found


def read_allow(path):
    entries, faults = {}, []
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = [p.strip() for p in line.split('|')]
            if len(parts) != 4 or not parts[2].isdigit() or not parts[3]:
                faults.append('%s:%d: an entry is "file | call | count | why"' % (path, n))
                continue
            key = (parts[0], parts[1])
            if key in entries:
                faults.append('%s:%d: %s %s listed twice' % (path, n, parts[0], parts[1]))
            entries[key] = (int(parts[2]), parts[3])
    return entries, faults


def check(src, allow_path):
    allowed, faults = read_allow(allow_path)
    by_key = {}
    for rel, lineno, call in find_drops(src):
        by_key.setdefault((rel, call), []).append(lineno)
    for key, lines in sorted(by_key.items()):
        limit = allowed.get(key, (0, ''))[0]
        if len(lines) > limit:
            where = ', '.join('%s:%d' % (key[0], l) for l in lines)
            faults.append('src/%s: the result of %s dropped (%d, allowed %d) at %s: check it, or '
                          'add a line to the allow-list saying why losing it is harmless' %
                          (key[0], key[1], len(lines), limit, where))
    for key, (count, _) in sorted(allowed.items()):
        have = len(by_key.get(key, []))
        if have < count:
            faults.append('%s: %s %s allows %d, the file holds %d: lower the count' %
                          (os.path.basename(allow_path), key[0], key[1], count, have))
    return faults


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'src')
        os.makedirs(os.path.join(src, 'core', 'dc'))
        allow = os.path.join(tmp, 'allow.txt')
        with open(allow, 'w') as f:
            f.write('core/dc/a.cpp | sweep | 1 | a sweep that fails leaves what the next one takes\n')
        with open(os.path.join(src, 'core', 'dc', 'a.cpp'), 'w') as f:
            f.write('void f() {\n    (void)base::sweep(dir);  // the next run sweeps again\n'
                    '    // (void)write_dc_job(path) in a comment\n    (void)argc;\n}\n')
        assert check(src, allow) == [], check(src, allow)
        with open(os.path.join(src, 'core', 'dc', 'a.cpp'), 'a') as f:
            f.write('void g() {\n    (void)write_dc_job(path, job, fs);\n'
                    '    std::ignore = ws.write_atomic("x", y);\n'
                    '    (void)!::write(fd, b, n);\n}\n')
        text = '\n'.join(check(src, allow))
        for want in ('a.cpp:7', 'write_dc_job', 'a.cpp:8', 'write_atomic', 'a.cpp:9', 'write'):
            assert want in text, (want, text)
        real = os.path.join(HERE, '..', '..', 'src')
        if os.path.isdir(real):
            copy = os.path.join(tmp, 'copy')
            shutil.copytree(real, copy)
            with open(os.path.join(copy, 'core', 'memory', 'planted.cpp'), 'w') as f:
                f.write('void planted() {\n    (void)write_entry(p);\n}\n')
            faults = check(copy, DEFAULT_ALLOW)
            assert any('core/memory/planted.cpp:2' in x for x in faults), faults
    print('self-test passed')
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == '--self-test':
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    faults = check(argv[1], argv[2] if len(argv) == 3 else DEFAULT_ALLOW)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
