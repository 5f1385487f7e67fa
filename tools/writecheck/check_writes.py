#!/usr/bin/env python3
"""Lists every call in src/ that writes to the file system by path or by raw system call.

Below a root the program owns (a workspace, a run, a loop, a knowledge folder, an output tree)
every write goes through the directory handle (core/base/dir.h), which resolves paths with
the kernel below the root. The only other writers are the user's own state (home, the XDG
folders, receipts, install and update state, the people store) and the floor that implements
the handle. This check finds every other call that creates, writes, appends, renames, removes,
links or changes modes by path or by raw system call, and holds each to the allow-list beside
this file: a line there names a file, the call and how many of them the file may hold, the
root the calls write in and why they may. A call the list does not hold fails, named by file
and line; an entry that allows more than the file holds fails too, so the list only shrinks
with the code.

The floor itself (src/platform/fs, the handle's implementation) is not checked.

Usage: check_writes.py SRC_DIR [ALLOW_LIST]   prints each fault, exits 1 when there is one
       check_writes.py --self-test             plants a path write in a copy and sees it fail
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ALLOW = os.path.join(HERE, 'allowed_writes.txt')

# The floor that implements the handle and the user-state writers: paths relative to src/.
FLOOR = (
    'platform/fs/',
    'core/base/dir.cpp',
    'core/base/dir.h',
    'core/base/fs_service.cpp',
    'core/base/fs_service.h',
    'core/base/remove_tree.cpp',
    'core/base/remove_tree.h',
    'core/base/leftovers.cpp',
    'core/base/leftovers.h',
    'core/base/create_new_file.cpp',
    'core/base/create_new_file.h',
    'core/base/rewrite_text_file.cpp',
    'core/base/rewrite_text_file.h',
    'core/base/run_dir.cpp',
    'core/base/run_dir.h',
    'core/base/made_dirs.cpp',
    'core/base/made_dirs.h',
    'core/base/below_root.cpp',
    'core/base/below_root.h',
    'core/base/file_lock.cpp',
)

# System calls and C library calls that write by path (or open for writing).
RAW_WRITES = [
    'creat', 'unlink', 'unlinkat', 'rename', 'renameat', 'renameat2', 'symlink', 'symlinkat',
    'link', 'linkat', 'mkdir', 'mkdirat', 'rmdir', 'chmod', 'fchmodat', 'chown', 'lchown',
    'fchownat', 'truncate', 'mkfifo', 'mkfifoat', 'mknod', 'mknodat', 'utimensat', 'utimes',
    'remove', 'mkstemp', 'mkostemp', 'mkdtemp',
]
RAW_OPENS = ['open', 'openat', 'fopen', 'freopen', 'open_beneath']
WRITE_FLAGS = re.compile(r'\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND|TMPFILE)\b|"[^"]*[wa+][^"]*"')
# Standard library writers.
STD_WRITES = re.compile(
    r'\b(?:std::)?(?:ofstream|fstream)\b'
    r'|\b(?:std::filesystem|fs|stdfs)::(?:create_directory|create_directories|create_symlink|'
    r'create_directory_symlink|create_hard_link|remove|remove_all|rename|copy|copy_file|'
    r'copy_symlink|permissions|resize_file|last_write_time)\s*\(')
# The path-taking writers of the floor, which only user state may call.
PATH_WRITERS = [
    'write_user_file', 'write_user_temp', 'replace_user_file', 'ensure_user_dir',
    'remove_user_tree', 'create_new_user_file', 'append_user_file', 'rename_user_file',
    'remove_user_file', 'sweep_leftovers', 'sweep_temp_files', 'remove_leftover',
    'remove_abandoned_temp_files', 'write_private_temp_file',
    'append_path', 'remove_path', 'rename_path', 'rename_noreplace_path', 'create_exclusive_path',
    # Forms that reach below a root without the handle: on their way out.
    'write_atomic_at', 'write_temp_at', 'replace_at', 'open_dir_below', 'open_dir_at',
    'make_dir_below', 'rewrite_text_file_by_path', 'create_run_dir_by_path',
    # The Disk's descriptor forms are the handle's to call.
    'append_at', 'remove_at', 'rename_at', 'rename_noreplace_at', 'create_exclusive_at',
    'remove_tree_at', 'sweep_temp_files_at',
]

# The handle's own methods that share a name with a path writer: as members they are the
# handle's.
DIR_MEMBERS = ['sweep_temp_files']

CALL = re.compile(r'(::|\.|->|\b)(%s)\s*\(' % '|'.join(
    sorted(set(RAW_WRITES + RAW_OPENS + PATH_WRITERS), key=len, reverse=True)))


def strip_code(text):
    """The text with comments and the insides of string and character literals blanked,
    lines kept where they were. String literals keep their quotes and the mode letters of
    fopen are looked for separately, on the raw statement."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r'[^\n]', '', text[i:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def statement_at(raw_lines, lineno):
    """The raw text from the call's line to the end of its statement (at most 8 lines)."""
    chunk = []
    for line in raw_lines[lineno - 1:lineno + 7]:
        chunk.append(line)
        if ';' in line or '{' in line:
            break
    return '\n'.join(chunk)


def is_floor(rel):
    return any(rel == f or (f.endswith('/') and rel.startswith(f)) for f in FLOOR)


def find_calls(src):
    """(file relative to src/, line, call) of every write call outside the floor."""
    found = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h', '.hpp', '.cc')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            if is_floor(rel):
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                raw = f.read()
            code = strip_code(raw)
            raw_lines = raw.split('\n')
            for lineno, line in enumerate(code.split('\n'), 1):
                for m in CALL.finditer(line):
                    lead, call = m.group(1), m.group(2)
                    # A member of our own of the same name (a handle's rename, a string's
                    # remove) is not the system's: only "::name(" or a bare "name(" is.
                    if call in RAW_WRITES + RAW_OPENS + DIR_MEMBERS and lead in ('.', '->'):
                        continue
                    # The handle's own sweep shares the name of the path form, a free function:
                    # a member call is the handle's.
                    if call == 'sweep_temp_files' and lead in ('.', '->'):
                        continue
                    # The handle's own sweep (a member taking no path) is the safe form.
                    if call == 'sweep_temp_files' and lead in ('.', '->') and \
                            line[m.end():].lstrip().startswith(')'):
                        continue
                    # std::remove of <algorithm> takes iterators.
                    if call == 'remove' and (lead != '::' or line[:m.start()].endswith('std')) \
                            and 'begin' in statement_at(raw_lines, lineno):
                        continue
                    # A declaration or definition of a function with the name is no call.
                    before = line[:m.start()].rstrip()
                    if re.search(r'(\bint|\bbool|\bvoid|\bStatus|>|\bauto|\bstd::string)$',
                                 before) and call not in PATH_WRITERS:
                        continue
                    if call in RAW_OPENS and not WRITE_FLAGS.search(
                            statement_at(raw_lines, lineno)):
                        continue
                    found.append((rel, lineno, call))
                for m in STD_WRITES.finditer(line):
                    found.append((rel, lineno, m.group(0).rstrip('(').strip().split('::')[-1]))
    return found


def read_allow(path):
    """{(file, call): (count, root, why)} and the faults of the list itself."""
    entries, faults = {}, []
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = [p.strip() for p in line.split('|')]
            if len(parts) != 5 or not parts[2].isdigit() or not parts[3] or not parts[4]:
                faults.append('%s:%d: an entry is "file | call | count | root | why"' % (path, n))
                continue
            key = (parts[0], parts[1])
            if key in entries:
                faults.append('%s:%d: %s %s listed twice' % (path, n, parts[0], parts[1]))
            entries[key] = (int(parts[2]), parts[3], parts[4])
    return entries, faults


def check(src, allow_path):
    calls = find_calls(src)
    allowed, faults = read_allow(allow_path)
    by_key = {}
    for rel, lineno, call in calls:
        by_key.setdefault((rel, call), []).append(lineno)
    for key, lines in sorted(by_key.items()):
        limit = allowed.get(key, (0, '', ''))[0]
        if len(lines) > limit:
            where = ', '.join('%s:%d' % (key[0], l) for l in lines)
            faults.append('src/%s: %s by path or raw system call (%d, allowed %d) at %s: write '
                          'below a root through the directory handle (core/base/dir.h), or add '
                          'a reasoned line to the allow-list for user state' %
                          (key[0], key[1], len(lines), limit, where))
    for key, (count, _, _) in sorted(allowed.items()):
        have = len(by_key.get(key, []))
        if have < count:
            faults.append('%s: %s %s allows %d, the file holds %d: lower the count' %
                          (os.path.basename(allow_path), key[0], key[1], count, have))
    return faults


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'src')
        os.makedirs(os.path.join(src, 'core', 'loop'))
        os.makedirs(os.path.join(src, 'platform', 'fs'))
        allow = os.path.join(tmp, 'allow.txt')
        good = ('#include "core/base/dir.h"\n'
                '// ::unlink(path) in a comment is no call\n'
                'void f(const Dir& d) { auto s = d.write_atomic("x", "y"); d.rename("a", "b"); '
                'const char* t = "::unlink(p)"; }\n'
                'int g() { return ::open(p.c_str(), O_RDONLY); }\n')
        with open(os.path.join(src, 'core', 'loop', 'ok.cpp'), 'w') as f:
            f.write(good)
        with open(os.path.join(src, 'platform', 'fs', 'disk.cpp'), 'w') as f:
            f.write('int h() { return ::unlink(p); }\n')
        with open(allow, 'w') as f:
            f.write('# none\n')
        faults = check(src, allow)
        assert faults == [], faults
        # A planted path write fails, named by file and line; a write open too.
        with open(os.path.join(src, 'core', 'loop', 'ok.cpp'), 'a') as f:
            f.write('void k() {\n    ::unlink(path.c_str());\n'
                    '    int fd = ::open(p.c_str(),\n        O_WRONLY | O_CREAT, 0644);\n'
                    '    FsService{}.write_user_file(p, "x");\n    std::ofstream out(p);\n}\n')
        faults = check(src, allow)
        text = '\n'.join(faults)
        for want in ('core/loop/ok.cpp:6', 'core/loop/ok.cpp:7', 'core/loop/ok.cpp:9',
                     'core/loop/ok.cpp:10', 'unlink', 'write_user_file'):
            assert want in text, (want, text)
        # An entry allows them; one allowing more than the file holds fails.
        with open(allow, 'w') as f:
            f.write('core/loop/ok.cpp | unlink | 1 | home | the user\'s own file\n'
                    'core/loop/ok.cpp | open | 1 | home | why\n'
                    'core/loop/ok.cpp | write_user_file | 1 | home | why\n'
                    'core/loop/ok.cpp | ofstream | 2 | home | why\n')
        faults = check(src, allow)
        assert len(faults) == 1 and 'lower the count' in faults[0], faults
        # The real tree's check runs the same code: a copy of it with one planted write fails.
        real = os.path.join(HERE, '..', '..', 'src')
        if os.path.isdir(real):
            copy = os.path.join(tmp, 'copy')
            shutil.copytree(real, copy)
            target = os.path.join(copy, 'core', 'memory', 'planted.cpp')
            with open(target, 'w') as f:
                f.write('#include <unistd.h>\nvoid planted(const char* p) { ::unlink(p); }\n')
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
