#!/usr/bin/env python3
"""Holds every write by path and every program started in src/ to a reasoned list, from the
object files the build made.

Below a root the program owns (a workspace, a run, a loop, a knowledge folder, an output tree)
every write goes through the directory handle (core/base/dir.h), which resolves paths with the
kernel below the root. Writing by path is for the user's own state only (home, the XDG folders,
receipts, install and update state) and for the floor that implements the handle. This check
reads the object of every source file of src/ outside that floor and names in it:

- its references (nm) to the C library's path writers and process starters, to the
  std::filesystem writers and the file streams, to the floor's path-taking forms (the Disk's
  *_path calls, the *_user_* writers, open_regular_for_writing, FileLock by path,
  Dir::open_root) and to the process starters (ProcessService::run and the platform's
  launchers);
- the immediate AT_FDCWD handed to a call (-100 in its code): a descriptor-relative call made
  relative to the current directory, which is what a Disk's virtual *_at call by path, or
  any call the symbol table does not name, looks like;
- its calls to a function of another object that reaches one of the above (through that
  object's own calls) where the list says that object writes, locks or starts a program: a
  helper of an allow-listed file is a writer too, and each of its callers needs a line.

Each must stand in allowed_writes.txt as "file | call | kind | root | why": the kind is
"writes", "reads" (nm cannot tell a read from a write: the list says which), "locks",
"opens a root" (Dir::open_root, only where the user's path is taken), "starts <program>"
(its root column beginning "no path below a root" or "a path below ..."), or "none" (a
reference that touches no file, as syscall(SYS_close_range)). A reference the list does not
hold fails, and so does a line whose reference the object no longer makes.

What it cannot see, and what the list's lines and the reviews must therefore hold:
- arguments: a file listed for a call may make it again anywhere, with any path or flags, and
  syscall may be handed any number;
- calls through a pointer the object did not take itself: virtual calls (a Disk handed in),
  std::function, a symbol looked up with dlsym (libcurl is loaded that way), inline assembly;
- what libraries do by path for us (zlib's gzopen excepted), and what a child program does
  with what it is handed;
- a helper two calls away: the callers of a helper's callers are not followed, and a helper
  reached only through a table of pointers is not seen as one;
- which function of an object makes a call: an inline function or a template is compiled into
  each object that uses it, so its write is named under each caller's file, and a form the
  floor's headers defined inline would vanish: every path-taking form named here must be
  defined out of line in the floor's objects, else the check fails.
- code the build leaves out (another platform's #if branch).

Usage: check_writes.py BUILD_DIR [ALLOW_LIST]   prints each fault, exits 1 when there is one
       check_writes.py --self-test BUILD_DIR     compiles each form with the build's compiler and
                                                 sees each named
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ALLOW = os.path.join(HERE, 'allowed_writes.txt')

# The floor: the handle, the user-state writers and the file layer they rest on (relative to
# src/). Its objects are not checked; its path-taking forms are, wherever they are called.
FLOOR = (
    'platform/fs/',
    'core/base/dir.cpp',
    'core/base/fs_service.cpp',
    'core/base/remove_tree.cpp',
    'core/base/leftovers.cpp',
    'core/base/create_new_file.cpp',
    'core/base/rewrite_text_file.cpp',
    'core/base/run_dir.cpp',
    'core/base/made_dirs.cpp',
    'core/base/below_root.cpp',
    'core/base/file_lock.cpp',
)

# The C library's calls that write, link, remove or change a file by path, open one (for
# writing or not: the list says which), or start a program. The fortified and 64-bit names
# are the same calls.
LIBC = {
    name: name for name in (
        'open', 'open64', 'openat', 'openat64', 'creat', 'creat64', 'fopen', 'fopen64',
        'freopen', 'freopen64', 'mkdir', 'mkdirat', 'rename', 'renameat', 'renameat2',
        'unlink', 'unlinkat', 'rmdir', 'symlink', 'symlinkat', 'link', 'linkat', 'chmod',
        'lchmod', 'fchmodat', 'chown', 'lchown', 'fchownat', 'truncate', 'truncate64',
        'mkfifo', 'mkfifoat', 'mknod', 'mknodat', 'utime', 'utimes', 'lutimes', 'futimesat',
        'utimensat', 'remove', 'mkstemp', 'mkstemp64', 'mkostemp', 'mkostemp64', 'mkstemps',
        'mkostemps', 'mkdtemp', 'syscall', 'system', 'popen', 'posix_spawn', 'posix_spawnp',
        'execv', 'execve', 'execvp', 'execvpe', 'execl', 'execle', 'execlp', 'fexecve',
        'gzopen', 'gzopen64')
}
LIBC.update({'__open_2': 'open', '__open64_2': 'open64', '__openat_2': 'openat',
             '__openat64_2': 'openat64'})

STD_FS = re.compile(
    r'^std::(?:experimental::)?filesystem::(?:v1::)?(?:__cxx11::)?'
    r'(create_directory|create_directories|create_symlink|create_directory_symlink|'
    r'create_hard_link|remove|remove_all|rename|copy|copy_file|copy_symlink|permissions|'
    r'resize_file|last_write_time)\((.*)\)$')

# A stream's class shows in its object as its constructor, destructor, vtable or VTT,
# whichever the compiler did not inline.
STREAMS = (
    (re.compile(r'^std::basic_ofstream<'), 'std::ofstream'),
    (re.compile(r'^std::basic_fstream<'), 'std::fstream'),
    (re.compile(r'^std::basic_ifstream<'), 'std::ifstream'),
    (re.compile(r'^std::basic_filebuf<.*>::open\('), 'std::filebuf::open'),
    (re.compile(r'^std::__basic_file<char>::open\('), 'std::__basic_file::open'),
)
SPECIAL = re.compile(r'^(?:vtable|VTT|construction vtable|typeinfo|typeinfo name) for ')

BASE = 'quillmesh::core::base::'
PFS = 'quillmesh::platform::fs::'
PROC = 'quillmesh::platform::process::'
# The floor's forms that take a path (or a descriptor that may be AT_FDCWD), each defined out
# of line in the floor's objects.
FLOOR_FORMS = tuple(PFS + n for n in (
    'open_regular_for_writing', 'Disk::create_exclusive_path', 'Disk::rename_path',
    'Disk::remove_path', 'Disk::rename_noreplace_path', 'Disk::append_path')) + tuple(
    BASE + n for n in (
        'FsService::ensure_user_dir', 'FsService::write_user_file', 'FsService::write_user_temp',
        'FsService::replace_user_file', 'FsService::write_atomic_at', 'FsService::write_temp_at',
        'FsService::replace_at', 'detail::write_temp_in', 'detail::replace_in',
        'remove_user_tree', 'write_private_temp_file', 'remove_tree_at',
        'sweep_leftovers', 'sweep_temp_files', 'sweep_temp_files_at', 'remove_leftover',
        'remove_abandoned_temp_files', 'open_dir_below', 'open_dir_at', 'make_dir_below',
        'remove_made_dirs', 'rewrite_text_file_by_path', 'create_run_dir_by_path',
        'FileLock::directory', 'FileLock::of_file', 'Dir::open_root'))
# The process starters.
STARTERS = (BASE + 'ProcessService::run',) + tuple(PROC + n for n in (
    'run_child', 'run_attached', 'spawn_detached', 'spawn_piped', 'replace_process',
    'run_guarded', 'run_guarded_on_terminal', 'start_guarded_piped'))
NAMED = {q: q.replace(BASE, '').replace(PFS, '').replace(PROC, 'process::')
         for q in FLOOR_FORMS + STARTERS}

AT_FDCWD = 'AT_FDCWD'
KINDS = ('writes', 'reads', 'locks', 'opens a root', 'none')
# The kinds whose calls make the caller's own functions writers for their callers.
SPREADING = ('writes', 'locks', 'starts')


ABI_TAG = re.compile(r'\[abi:\w+\]')


def is_floor(rel):
    return any(rel == f or (f.endswith('/') and rel.startswith(f)) for f in FLOOR)


def qualified_name(demangled):
    """The function's name without its parameters and ABI tags (a std::string returned adds
    one), its template arguments kept."""
    depth = 0
    name = demangled
    for i, c in enumerate(demangled):
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
        elif c == '(' and depth == 0 and i > 0 and not demangled.startswith('operator', i - 8):
            name = demangled[:i]
            break
    return ABI_TAG.sub('', name)


def form_of(demangled):
    """The form a referenced symbol is (its name in the list), or None."""
    if demangled in LIBC:
        return LIBC[demangled]
    m = STD_FS.match(demangled)
    if m:
        if m.group(1) == 'last_write_time' and 'time_point' not in m.group(2):
            return None  # the reader
        return 'std::filesystem::' + m.group(1)
    plain = SPECIAL.sub('', demangled)
    for pattern, name in STREAMS:
        if pattern.match(plain):
            return name
    return NAMED.get(qualified_name(demangled))


def helper_name(demangled):
    name = qualified_name(demangled)
    return name[len('quillmesh::'):] if name.startswith('quillmesh::') else name


class Objects:
    """The objects of src/ in a build: {rel: object path}, and faults when one is missing."""

    def __init__(self, build):
        self.faults = []
        self.objects = {}
        self.compile = None  # a compile command of the library, for the self-test
        path = os.path.join(build, 'compile_commands.json')
        try:
            with open(path, encoding='utf-8') as f:
                commands = json.load(f)
        except (OSError, ValueError) as e:
            self.faults.append('%s: %s (configure the build first)' % (path, e))
            return
        src_root = None
        for entry in commands:
            args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
            if '-o' not in args:
                continue
            out = args[args.index('-o') + 1]
            m = re.search(r'(?:^|/)CMakeFiles/quillmesh(?:_lib)?\.dir/src/(.+)\.o$', out)
            if not m:
                continue
            rel = m.group(1)
            self.objects[rel] = os.path.normpath(os.path.join(entry['directory'], out))
            source = os.path.normpath(os.path.join(entry['directory'], entry['file']))
            if source.endswith(os.sep + os.path.join('src', rel)):
                src_root = source[:-len(rel)]
            if self.compile is None:
                self.compile = (entry['directory'], args, source)
        if src_root is None:
            self.faults.append('%s: no object of src/ (build quillmesh first)' % path)
            return
        self.src_root = src_root
        # Every source has its object, and none is older than its source: the check judges
        # the code as it stands.
        for dirpath, _, files in os.walk(src_root):
            for name in files:
                if not name.endswith('.cpp'):
                    continue
                source = os.path.join(dirpath, name)
                rel = os.path.relpath(source, src_root).replace(os.sep, '/')
                obj = self.objects.get(rel)
                if obj is None:
                    self.faults.append('src/%s: no object in the build (re-run cmake)' % rel)
                elif not os.path.exists(obj):
                    self.faults.append('src/%s: not built yet (build quillmesh first)' % rel)
                elif os.path.getmtime(obj) < os.path.getmtime(source):
                    self.faults.append('src/%s: its object is older than it (build quillmesh '
                                       'first)' % rel)


def demangle(names):
    names = sorted(set(names))
    if not names:
        return {}
    out = subprocess.run(['c++filt'], input='\n'.join(names) + '\n', capture_output=True,
                         text=True, check=True).stdout.split('\n')
    return dict(zip(names, out))


def read_symbols(objects):
    """{rel: (undefined, strong)}: the mangled names each object references and defines
    (global, out of line)."""
    by_path = {path: rel for rel, path in objects.items()}
    result = {rel: (set(), set()) for rel in objects}
    if not objects:
        return result
    out = subprocess.run(['nm', '-A', *sorted(by_path)], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        path = parts[0].rsplit(':', 1)[0] if len(parts) == 3 else parts[0].rstrip(':')
        rel = by_path.get(path)
        if rel is None:
            continue
        kind, name = parts[-2], parts[-1]
        if kind == 'U':
            result[rel][0].add(name)
        elif kind == 'T':
            result[rel][1].add(name)
    return result


FILE = re.compile(r'^(.+):\s+file format \S+$')
LABEL = re.compile(r'^([0-9a-f]+) <(.+)>:$')
RELOC = re.compile(r'^\s*[0-9a-f]+:\s+(R_\w+)\s+(.+?)(?:([+-]0x[0-9a-f]+))?$')
DIRECT = re.compile(r'\s(?:call|jmp|b|bl)\w*\s+[0-9a-f]+ <([^>+]+)(?:\+0x[0-9a-f]+)?>')
SECTION = re.compile(r'^Disassembly of section (\S+):$')
IMMEDIATE_AT_FDCWD = re.compile(r'[$#]0x(?:ffffffff)?ffffff9c\b')


def read_code(objects, wanted):
    """{rel: (functions handing AT_FDCWD, {function: callees})} from the disassembly; the
    callees only for the objects in `wanted`. A callee is a symbol the function references
    or calls, a local function of its object included."""
    by_path = {path: rel for rel, path in objects.items()}
    result = {}
    if not objects:
        return result
    proc = subprocess.Popen(['objdump', '-dr', '--no-show-raw-insn', *sorted(by_path)],
                            stdout=subprocess.PIPE, text=True, bufsize=1 << 20)
    state = {}

    def finish():
        rel = state.get('rel')
        if rel is None:
            return
        calls = state['calls']
        # A relocation against a section (a local function in another section, such as a
        # function's cold part) names the function at its offset there.
        for caller, sec, offset in state['relocs']:
            target = None
            for addr, name in state['starts'].get(sec, ()):
                if addr <= offset:
                    target = name
            if target:
                calls.setdefault(caller, set()).add(target)
        result[rel] = (state['at_fdcwd'], calls)

    fn = section = None
    # A call's target as the disassembly shows it, kept until the next line: a relocation
    # there means the shown target is only the field's placeholder.
    pending = None
    for line in proc.stdout:
        line = line.rstrip('\n')
        if pending and not (line.startswith('\t\t\t') and 'R_' in line):
            state['calls'].setdefault(pending[0], set()).add(pending[1])
        if pending:
            pending = None
        m = FILE.match(line) if ' file format ' in line else None
        if m:
            finish()
            rel = by_path.get(m.group(1))
            state = {'rel': rel, 'calls': {}, 'relocs': [], 'starts': {}, 'at_fdcwd': set()}
            fn = section = None
            continue
        if state.get('rel') is None:
            continue
        if line.startswith('Disassembly of section'):
            m = SECTION.match(line)
            section = m.group(1) if m else None
            continue
        if line.endswith('>:'):
            m = LABEL.match(line)
            if m:
                fn = m.group(2)
                state['starts'].setdefault(section, []).append((int(m.group(1), 16), fn))
            continue
        if fn is None:
            continue
        if 'ffffff9c' in line and IMMEDIATE_AT_FDCWD.search(line):
            state['at_fdcwd'].add(fn)
        if state['rel'] not in wanted:
            continue
        if 'R_' in line:
            m = RELOC.match(line)
            if m:
                kind, target, addend = m.groups()
                if target.startswith('.'):
                    offset = int(addend, 16) if addend else 0
                    if kind.endswith(('PC32', 'PLT32')):
                        offset += 4  # the field ends the instruction: the target is past it
                    state['relocs'].append((fn, target, offset))
                else:
                    state['calls'].setdefault(fn, set()).add(target)
                continue
        m = DIRECT.search(line) if '<' in line and ('call' in line or 'jmp' in line or
                                                   '\tb' in line) else None
        if m:
            pending = (fn, m.group(1))
    if pending:
        state['calls'].setdefault(pending[0], set()).add(pending[1])
    finish()
    if proc.wait() != 0:
        raise RuntimeError('objdump failed on the objects')
    return result


def read_allow(path):
    """{(file, call): (kind, root, why, line)} and the faults of the list itself. A line may
    name several files and several calls, separated by commas, that share kind and reason."""
    entries, faults = {}, []
    name = os.path.basename(path)
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = [p.strip() for p in line.split(' | ')]
            if len(parts) != 5 or not all(parts):
                faults.append('%s:%d: an entry is "file | call | kind | root | why"' % (name, n))
                continue
            rels, calls, kind, root, why = parts
            if kind not in KINDS and not re.match(r'^starts \S', kind):
                faults.append('%s:%d: the kind is one of %s or "starts <program>", not "%s"' %
                              (name, n, ', '.join(KINDS), kind))
            elif kind.startswith('starts') and not root.startswith(
                    ('no path below a root', 'a path below ')):
                faults.append('%s:%d: a program started says whether it is handed a path below a '
                              'root ("no path below a root" or "a path below ...")' % (name, n))
            for call in (c.strip() for c in calls.split(',')):
                if (call == 'Dir::open_root') != (kind == 'opens a root'):
                    faults.append('%s:%d: Dir::open_root, and only it, "opens a root"' % (name, n))
                for rel in (r.strip() for r in rels.split(',')):
                    key = (rel, call)
                    if key in entries:
                        faults.append('%s:%d: %s %s listed twice' % (name, n, rel, call))
                    entries[key] = (kind, root, why, n)
    return entries, faults


def spreads(kind):
    return kind is None or kind.startswith(SPREADING)


def find_helpers(calls, sources, defined):
    """{function: the source it reaches} for each function in `defined` that reaches one of
    `sources` through `calls` ({caller: callees}, within one object)."""
    callers = {}
    for caller, callees in calls.items():
        for callee in callees:
            callers.setdefault(callee, set()).add(caller)
    reached = {}
    todo = [(s, s) for s in sorted(sources)]
    while todo:
        node, source = todo.pop(0)
        for caller in sorted(callers.get(node, ())):
            if caller not in reached:
                reached[caller] = source
                todo.append((caller, source))
    return {f: reached[f] for f in defined if f in reached}


def check_objects(objects, allow_path):
    """The faults of the objects {rel: path} against the list."""
    allowed, faults = read_allow(allow_path)
    name = os.path.basename(allow_path)
    symbols = read_symbols(objects)
    checked = sorted(rel for rel in objects if not is_floor(rel))
    names = demangle(s for u, d in symbols.values() for s in u | d)

    # The floor's forms must stay out of line there, or their callers would not show.
    if any(is_floor(rel) for rel in objects):
        floor_defined = {qualified_name(names[s]) for rel, (_, d) in symbols.items()
                         if is_floor(rel) for s in d}
        for q in FLOOR_FORMS:
            if q not in floor_defined:
                faults.append('%s is no longer defined out of line in the floor, so its callers '
                              'cannot be seen: define it in a .cpp there, or drop it from the '
                              'check' % NAMED[q])
        all_defined = {qualified_name(names[s]) for _, d in symbols.values() for s in d}
        for q in STARTERS:
            if q not in all_defined:
                faults.append('%s is no longer defined: name what starts programs now in the '
                              'check' % NAMED[q])

    # What each object references: {rel: {form: what}}, and the mangled names of its forms
    # that make its functions helpers.
    direct, spreading = {}, {}
    for rel in checked:
        found, spread = {}, set()
        for s in symbols[rel][0]:
            form = form_of(names[s])
            if form:
                found.setdefault(form, names[s])
                entry = allowed.get((rel, form))
                if spreads(entry[0] if entry else None):
                    spread.add(s)
        direct[rel], spreading[rel] = found, spread

    code = read_code({rel: objects[rel] for rel in checked},
                     {rel for rel in checked if spreading[rel]})
    at_names = demangle(f for at, _ in code.values() for f in at)
    for rel, (at_fdcwd, calls) in code.items():
        if not at_fdcwd:
            continue
        direct[rel][AT_FDCWD] = 'handed to a call in ' + ', '.join(
            sorted({helper_name(at_names[f]) for f in at_fdcwd}))
        entry = allowed.get((rel, AT_FDCWD))
        if spreads(entry[0] if entry else None):
            for f in at_fdcwd:
                calls.setdefault(f, set()).add('<AT_FDCWD>')
            spreading[rel].add('<AT_FDCWD>')

    # Helpers: functions an object defines that reach a spreading form through its own calls.
    helpers = {}
    for rel in checked:
        if not spreading[rel]:
            continue
        found = find_helpers(code.get(rel, (set(), {}))[1], spreading[rel], symbols[rel][1])
        for f, source in found.items():
            if qualified_name(names[f]) in NAMED:
                continue  # a form of its own
            helpers[f] = (rel, AT_FDCWD if source == '<AT_FDCWD>' else form_of(names[source]))
    for rel in checked:
        for s in symbols[rel][0]:
            if s in helpers and helpers[s][0] != rel:
                where, form = helpers[s]
                direct[rel].setdefault(helper_name(names[s]),
                                       'defined in src/%s, where it reaches %s' % (where, form))

    for rel in checked:
        for form, what in sorted(direct[rel].items()):
            if (rel, form) not in allowed:
                faults.append('src/%s: %s (%s) is not in %s: below a root, go through the '
                              'directory handle (core/base/dir.h); the user\'s own state and '
                              'programs started get a reasoned line there' % (rel, form, what, name))
    for (rel, form), (_, _, _, n) in sorted(allowed.items(), key=lambda x: x[1][3]):
        if rel not in objects:
            faults.append('%s:%d: src/%s has no object: drop the line' % (name, n, rel))
        elif form not in direct.get(rel, {}):
            faults.append('%s:%d: src/%s no longer makes %s: drop the line' % (name, n, rel, form))
    return faults


def check(build, allow_path):
    objects = Objects(build)
    if objects.faults:
        return objects.faults
    return check_objects(objects.objects, allow_path)


# The self-test's sources: each form in a call, as code outside the floor would make it.
FORMS_SOURCE = r"""
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <zlib.h>
#include "core/base/dir.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/process_service.h"
#include "core/base/remove_tree.h"
#include "platform/fs/disk.h"
#include "platform/process/child.h"

namespace qb = quillmesh::core::base;
namespace qf = quillmesh::platform::fs;
// A form whose name the returned string tags ([abi:cxx11]).
namespace quillmesh::core::base {
std::string write_private_temp_file(std::string_view prefix, int tagged);
}
extern char** environ;

void planted_libc(const char* p, const char* q, int flags, const char* mode, char* t) {
    ::open(p, flags, 0644);
    ::openat(AT_FDCWD, p, flags, 0644);
    ::creat(p, 0644);
    std::fclose(std::fopen(p, mode));
    std::freopen(p, mode, stdout);
    ::mkdir(p, 0755);
    ::mkdirat(3, p, 0755);
    std::rename(p, q);
    ::renameat(3, p, 3, q);
    ::renameat2(3, p, 3, q, 0);
    ::unlink(p);
    ::unlinkat(3, p, 0);
    ::rmdir(p);
    (void)!::symlink(p, q);
    (void)!::symlinkat(p, 3, q);
    (void)!::link(p, q);
    (void)!::linkat(3, p, 3, q, 0);
    ::chmod(p, 0644);
    ::fchmodat(3, p, 0644, 0);
    (void)!::chown(p, 0, 0);
    (void)!::lchown(p, 0, 0);
    (void)!::fchownat(3, p, 0, 0, 0);
    (void)!::truncate(p, 0);
    ::mkfifo(p, 0644);
    ::mknod(p, 0644, 0);
    ::utime(p, nullptr);
    ::utimes(p, nullptr);
    ::utimensat(3, p, nullptr, 0);
    std::remove(p);
    ::mkstemp(t);
    ::mkostemp(t, 0);
    (void)!::mkdtemp(t);
    ::syscall(SYS_openat, AT_FDCWD, p, flags, 0644);
    (void)!std::system(p);
    ::pclose(::popen(p, mode));
    pid_t pid;
    char* const argv[] = {t, nullptr};
    ::posix_spawn(&pid, p, nullptr, nullptr, argv, environ);
    ::posix_spawnp(&pid, p, nullptr, nullptr, argv, environ);
    ::execv(p, argv);
    ::execve(p, argv, environ);
    ::execvp(p, argv);
    ::execl(p, p, nullptr);
    ::execlp(p, p, nullptr);
    ::gzclose(::gzopen(p, mode));
}

void planted_std(const std::string& p, const std::string& q) {
    using namespace std::filesystem;
    namespace sfs = std::filesystem;
    std::error_code ec;
    create_directory(p);
    create_directories(p, ec);
    create_symlink(p, q);
    create_directory_symlink(p, q);
    create_hard_link(p, q);
    remove(p);
    remove_all(p, ec);
    sfs::rename(p, q);
    sfs::copy(p, q);
    copy_file(p, q, ec);
    copy_symlink(p, q);
    permissions(p, perms::owner_all);
    resize_file(p, 0);
    last_write_time(p, file_time_type{});
    std::ofstream out(p);
    std::fstream both(q, std::ios::in | std::ios::out);
    std::filebuf buf;
    buf.open(p, std::ios::out);
    std::ifstream in(q);
}

void planted_floor(const std::string& p, const qb::Dir& ws) {
    (void)!qf::open_regular_for_writing(p, O_WRONLY | O_CREAT);
    (void)!qf::real_disk().rename_path(p, p);
    (void)!qf::real_disk().remove_at(AT_FDCWD, p);
    (void)qb::FsService{}.write_user_file(p, "x");
    (void)qb::remove_user_tree(p);
    (void)qb::sweep_temp_files(p, "*.tmp", [](const std::string&) { return 0L; });
    (void)qb::write_private_temp_file(p, 0);
    qb::FileLock lock = qb::FileLock::directory(p);
    auto sub = qb::Dir::open_root(ws.path_of("knowledge"));
    qb::RunOptions run;
    run.argv = {"cp", p, ws.path_of("x")};
    (void)qb::ProcessService{}.run(run);
    int pid = 0;
    std::string error;
    quillmesh::platform::process::spawn_detached({}, pid, error);
}
"""

# Each form FORMS_SOURCE plants, as the check names it: the C library's calls it makes, and
# the rest.
PLANTED_FORMS = sorted({LIBC[n] for n in re.findall(r'(?:::|std::)(\w+)\(', FORMS_SOURCE)
                        if n in LIBC}) + [
    'std::filesystem::' + n for n in (
        'create_directory', 'create_directories', 'create_symlink', 'create_directory_symlink',
        'create_hard_link', 'remove', 'remove_all', 'rename', 'copy', 'copy_file',
        'copy_symlink', 'permissions', 'resize_file', 'last_write_time')] + [
    'std::ofstream', 'std::fstream', 'std::filebuf::open', 'std::ifstream',
    'open_regular_for_writing', 'Disk::rename_path', 'FsService::write_user_file',
    'remove_user_tree', 'sweep_temp_files', 'write_private_temp_file', 'FileLock::directory',
    'Dir::open_root', 'ProcessService::run', 'process::spawn_detached', AT_FDCWD]

# A helper of an allow-listed file, reaching its write through a local function in another
# section (its cold part), and a file elsewhere that calls it.
HELPER_SOURCE = r"""
#include <unistd.h>
#include <cstdio>
namespace {
__attribute__((cold, noinline)) int drop(const char* p) { return ::unlink(p); }
__attribute__((noinline)) int move(const char* p, const char* q) {
    return p[0] == q[0] ? 0 : drop(q);
}
}  // namespace
namespace quillmesh::core::install {
int planted_helper(const char* p, const char* q) { return move(p, q); }
int planted_mover(const char* p, const char* q) { return std::rename(p, q); }
int planted_reader(const char* p) { return p[0]; }
}  // namespace quillmesh::core::install
"""
CALLER_SOURCE = r"""
namespace quillmesh::core::install {
int planted_helper(const char* p, const char* q);
int planted_reader(const char* p);
}  // namespace quillmesh::core::install
int planted_caller(const char* p) {
    return quillmesh::core::install::planted_helper(p, p) +
           quillmesh::core::install::planted_reader(p);
}
"""


def compile_sources(objects, tmp, sources):
    """Compiles each {name: text} with the build's compiler and flags; {name: object}."""
    directory, args, _ = objects.compile
    flags = []
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ('-o', '-c'):
            skip = True
        elif a not in ('-g', '-Werror=unused-result') and not a.startswith('-W'):
            flags.append(a)
    built = {}
    for name, text in sources.items():
        src, obj = os.path.join(tmp, name + '.cpp'), os.path.join(tmp, name + '.o')
        with open(src, 'w', encoding='utf-8') as f:
            f.write(text)
        r = subprocess.run([args[0], *flags, '-w', '-c', src, '-o', obj], cwd=directory,
                           capture_output=True, text=True)
        assert r.returncode == 0, (name, r.stderr)
        built[name] = obj
    return built


def write_list(path, lines):
    with open(path, 'w', encoding='utf-8') as f:
        f.write('# the self-test\'s list\n' + ''.join(line + '\n' for line in lines))


def self_test(build):
    objects = Objects(build)
    assert objects.compile, objects.faults
    with tempfile.TemporaryDirectory() as tmp:
        built = compile_sources(objects, tmp, {'forms': FORMS_SOURCE, 'helper': HELPER_SOURCE,
                                               'caller': CALLER_SOURCE})
        allow = os.path.join(tmp, 'allow.txt')
        write_list(allow, [])

        # Every form is named, under the file the object is of, by the name the list uses.
        faults = check_objects({'core/memory/planted.cpp': built['forms']}, allow)
        named = {f.split(': ', 1)[1].split(' (', 1)[0] for f in faults
                 if f.startswith('src/core/memory/planted.cpp: ')}
        missing = sorted(set(PLANTED_FORMS) - named)
        assert not missing, ('forms not seen', missing, faults)

        # In the floor nothing is checked, but the floor must define its path forms out of
        # line (here it defines none of them).
        faults = check_objects({'platform/fs/planted.cpp': built['forms']}, allow)
        assert any('Dir::open_root is no longer defined out of line in the floor' in f
                   for f in faults) and all('is no longer defined' in f for f in faults), faults

        # A helper of a listed writer is a writer for its callers elsewhere, found through
        # its local calls; one of a reader is not, and neither is a function that reaches
        # nothing.
        pair = {'core/install/helper.cpp': built['helper'], 'core/memory/caller.cpp':
                built['caller']}
        for kind in ('writes', 'reads'):
            write_list(allow, ['core/install/helper.cpp | rename, unlink | %s | home | why' % kind])
            faults = check_objects(pair, allow)
            want = ['src/core/memory/caller.cpp: core::install::planted_helper (defined in '
                    'src/core/install/helper.cpp, where it reaches unlink)'] \
                if kind == 'writes' else []
            assert [f.split(' is not in')[0] for f in faults] == want, (kind, faults)
        write_list(allow, ['core/install/helper.cpp | rename, unlink | writes | home | why',
                           'core/memory/caller.cpp | core::install::planted_helper | writes | '
                           'home | why'])
        assert check_objects(pair, allow) == [], check_objects(pair, allow)

        # A line whose reference is gone fails, and so do malformed lines.
        write_list(allow, [
            'core/install/helper.cpp | rename, unlink, mkdir | writes | home | why',
            'core/install/helper.cpp | syscall | wrote | home | why',
            'core/install/helper.cpp | system | starts sh | the workspace | why',
            'core/install/helper.cpp | Dir::open_root | writes | the workspace | why',
            'core/install/helper.cpp | chmod | reads | home',
        ])
        faults = '\n'.join(check_objects({'core/install/helper.cpp': built['helper']}, allow))
        for want in ('src/core/install/helper.cpp no longer makes mkdir', 'the kind is one of',
                     'says whether it is handed a path below a root', '"opens a root"',
                     'an entry is "file | call | kind | root | why"'):
            assert want in faults, (want, faults)
    print('self-test passed: %d forms named' % len(PLANTED_FORMS))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == '--self-test':
        return self_test(argv[2])
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    faults = check(argv[1], argv[2] if len(argv) == 3 else DEFAULT_ALLOW)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.path.insert(0, HERE)
    sys.exit(main(sys.argv))
