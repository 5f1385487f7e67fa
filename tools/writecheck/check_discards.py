#!/usr/bin/env python3
"""Lists every result that src/ drops on purpose, in whatever spelling, and every writer that
gives its failure back in a form a caller can drop whole.

Results (Result, Status and the other records a write returns) are [[nodiscard]], the build
refuses one left unread or bound and never used, and a failure destroyed without being looked
at aborts the program. What remains are the spellings that silence all of that, and the one
sanctioned spelling, `.ignore("why")`. This check finds each of them:

  (void)call(...)  (void)!call(...)  (void)(x.call(...))   a cast to void
  static_cast<void>(call(...))                               the same, longhand
  (void)name;                                                a bound result silenced
  std::ignore = call(...);                                   assigned away
  [[maybe_unused]] auto name = call(...);                    bound and excused
  x.ok();  x.has_value();                                    looked at and thrown away
  call(...).ignore("why");  name.ignore("why");              dropped on purpose
  sink(result);                                              a call of a sink (see below)

`.ok();` and `.has_value();` as statements are always refused (they only fool the runtime
check). Every other drop must be on the allow-list beside this file, counted per file and
call: "file | <spelling> <call> | count | why", the spelling one of "ignore", "(void)",
"static_cast", "std::ignore", "maybe_unused" or "sink", the call the last name before the
dropped call's "(" (or the name silenced). A cast to void is for what is no result (a raw
system call in a forked child, a name a structured binding must give); a result is dropped
with ignore("why"), and its line here says what losing it costs nobody.

A sink is a function that takes a result (a parameter of a result type) and gives nothing
back (void): what it does with a failure cannot reach the caller. Each such function must be
listed, either as one that hands the failure on to what someone is told ("file | passes
<name> | - | to whom"), or else every call of it (in its own file, and in the files including
the header that declares it) is a drop: "file | sink <name> | count | why".

A writer is refused when it returns bool or std::optional<std::string> and its body calls a
write (a name made of write, append, rename, remove, unlink, replace, rewrite, persist, save,
store, create, make_dir, mkdir, link, truncate, flush or copy, or a raw writing system call)
and returns false or an error text: that failure can be dropped whole, so it returns Status or
a Result. A function whose bool means something else is listed with why: "file | returns
<name> | - | what the answer says". What this cannot see: lambdas, functions whose writes are behind a
call of another name, and failures handed out through a parameter; the runtime check is the
net for what is returned, not for what is never returned.

An entry that allows more than the file holds fails too, so the list only shrinks with the
code.

Usage: check_discards.py SRC_DIR [ALLOW_LIST]   prints each fault, exits 1 when there is one
       check_discards.py --self-test             plants each spelling in a copy and sees it fail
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

SPELLINGS = ('ignore', '(void)', 'static_cast', 'std::ignore', 'maybe_unused', 'sink')
# The result types: Result<...>, Status and the aliases of them that src/ declares.
RESULT_TYPES = {'Result', 'Status', 'RewriteOutcome'}

CHAIN = r'[A-Za-z_:][\w:]*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*)*'
VOID_CAST = re.compile(r'(?<![\w>])\(\s*void\s*\)\s*!?\s*\(*\s*(' + CHAIN + r')')
STATIC_CAST = re.compile(r'static_cast\s*<\s*void\s*>\s*\(\s*!?\s*\(*\s*(' + CHAIN + r')')
STD_IGNORE = re.compile(r'std::ignore\s*=\s*!?\s*\(*\s*(' + CHAIN + r')')
MAYBE_UNUSED = re.compile(r'\[\[\s*maybe_unused\s*\]\]')
IGNORE_CALL = re.compile(r'(?:\.|->)\s*ignore\s*\(')
LOOKED_AWAY = re.compile(r'(?:\.|->)\s*(ok|has_value)\s*\(\s*\)\s*;')

WRITE_WORDS = ('write', 'append', 'rename', 'remove', 'unlink', 'replace', 'rewrite', 'persist',
               'save', 'store', 'create', 'make_dir', 'mkdir', 'symlink', 'link', 'truncate',
               'ftruncate', 'flush', 'copy_file')
# A call whose name begins with one of the words.
WRITE_CALL = re.compile(r'(?<![\w])((?:' + '|'.join(WRITE_WORDS) + r')(?:s|_\w*)?)\s*\(')
# Names that begin with a word but write nothing.
NOT_WRITES = {'write_side', 'remove_prefix', 'remove_suffix'}
BOOL_OR_TEXT = re.compile(
    r'(?:^|[;{}]|\n)\s*(?:(?:static|inline|constexpr|\[\[nodiscard\]\])\s+)*'
    r'(bool|std::optional<std::string>)\s+((?:\w+::)*\w+)\s*\(')


def call_name(expr):
    return re.split(r'::|\.|->', expr.replace(' ', ''))[-1]


def line_of(code, pos):
    return code.count('\n', 0, pos) + 1


def matching(code, pos, open_c, close_c, step):
    """The index of the bracket matching the one at pos, walking by step (+1 or -1)."""
    depth = 0
    i = pos
    while 0 <= i < len(code):
        if code[i] == open_c:
            depth += 1
        elif code[i] == close_c:
            depth -= 1
            if depth == 0:
                return i
        i += step
    return -1


def name_before(code, end):
    """The call name of the expression that ends just before `end`: the name before its last
    "(...)", or the name itself."""
    i = end - 1
    while i >= 0 and code[i].isspace():
        i -= 1
    if i >= 0 and code[i] == ')':
        i = matching(code, i, ')', '(', -1) - 1
        while i >= 0 and code[i].isspace():
            i -= 1
        if i >= 0 and code[i] == '>':  # a template's arguments
            i = matching(code, i, '>', '<', -1) - 1
    j = i
    while j >= 0 and (code[j].isalnum() or code[j] == '_'):
        j -= 1
    return code[j + 1:i + 1] or '?'


def statement_start(code, pos):
    """Where the statement (or the bracketed expression) holding pos begins. A brace that
    an expression goes on after (a braced initialiser: "T{...}.f()") is part of it."""
    i = pos
    depth = 0
    while i > 0:
        c = code[i - 1]
        if c in ')]' or (c == '}' and re.match(r'\s*(?:\.|->|\)|,)', code[i:])):
            depth += 1
        elif c in '([' or (c == '{' and depth > 0):
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0 and c in ';{}':
            return i
        i -= 1
    return 0


def collapse_groups(text):
    """The text with the insides of every (...) group removed."""
    out, depth = [], 0
    for c in text:
        if c == '(':
            if depth == 0:
                out.append('(')
            depth += 1
        elif c == ')':
            depth -= 1
            if depth == 0:
                out.append(')')
        elif depth == 0:
            out.append(c)
    return ''.join(out)


def is_bare_statement(code, start, end):
    """Whether code[start:end] is a statement made of one postfix expression alone (no
    assignment, no return, no declaration), after any if/for/while head or else."""
    text = collapse_groups(code[start:end]).strip()
    while True:
        m = re.match(r'^(?:else\b|(?:if|for|while|switch)\s*\(\))\s*', text)
        if not m or not m.group(0):
            break
        text = text[m.end():]
    text = re.sub(r'\s*(\.|->|::)\s*', r'\1', text)
    return bool(re.fullmatch(r'[\w:.\->()\[\]]+', text)) and not text.startswith(
        ('return', 'co_return', 'throw'))


def read_sources(src):
    out = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h', '.hpp', '.cc')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                out.append((rel, strip_code(f.read())))
    out.sort()
    return out


def result_types(sources):
    types = set(RESULT_TYPES)
    alias = re.compile(r'\busing\s+(\w+)\s*=\s*(?:[\w:]*::)?(\w+)\b')
    changed = True
    while changed:
        changed = False
        for _, code in sources:
            for m in alias.finditer(code):
                if m.group(2) in types and m.group(1) not in types:
                    types.add(m.group(1))
                    changed = True
    return types


def takes_result(params, types):
    return any(re.search(r'(?:^|[\s:<,(])' + re.escape(t) + r'\b', p)
               for p in split_params(params) for t in types)


def split_params(params):
    out, depth, cur = [], 0, []
    for c in params:
        if c in '<([':
            depth += 1
        elif c in '>)]':
            depth -= 1
        if c == ',' and depth == 0:
            out.append(''.join(cur))
            cur = []
        else:
            cur.append(c)
    if cur:
        out.append(''.join(cur))
    # A parameter's type is what stands before its name; a default value is no type.
    return [p.split('=')[0] for p in out]


def find_sinks(sources, types):
    """(name, declaring file, line) of every void function taking a result; a function
    declared in a header is the header's."""
    found = {}
    decl = re.compile(r'\bvoid\s+((?:\w+::)*\w+)\s*\(')
    for rel, code in sources:
        for m in decl.finditer(code):
            close = matching(code, m.end() - 1, '(', ')', 1)
            if close < 0 or not takes_result(code[m.end():close], types):
                continue
            name = m.group(1).split('::')[-1]
            stem = os.path.splitext(rel)[0]
            key = (name, stem)
            if key not in found or rel.endswith('.h'):
                found[key] = (name, rel, line_of(code, m.start()))
    return sorted(found.values())


def sink_calls(sources, sinks):
    """(file, line, name) of each call of a sink: in its own file, its header's source file,
    and every file that includes its header."""
    found = []
    for rel, code in sources:
        reach = set()
        for name, decl, _ in sinks:
            if decl == rel or os.path.splitext(decl)[0] == os.path.splitext(rel)[0] or (
                    decl.endswith('.h') and decl in INCLUDES.get(rel, set())):
                reach.add(name)
        for name in sorted(reach):
            for m in re.finditer(r'(?<![\w.>:])' + re.escape(name) + r'\s*\(', code):
                before = code[:m.start()].rstrip()
                if re.search(r'(\bvoid|::)$', before):
                    continue  # its declaration or definition
                found.append((rel, line_of(code, m.start()), name))
    return found


INCLUDES = {}


def read_includes(src):
    """The files below src/ each file includes, as paths relative to src/."""
    INCLUDES.clear()
    for dirpath, _, files in os.walk(src):
        for name in files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, '/')
            with open(path, encoding='utf-8', errors='replace') as f:
                INCLUDES[rel] = set(re.findall(r'#\s*include\s*"([^"]+)"', f.read()))


def find_drops(sources, types):
    """(file, line, spelling, call) of every drop, and the faults that no entry can allow."""
    drops, faults = [], []
    for rel, code in sources:
        for m in VOID_CAST.finditer(code):
            drops.append((rel, line_of(code, m.start()), '(void)', call_name(m.group(1))))
        for m in STATIC_CAST.finditer(code):
            drops.append((rel, line_of(code, m.start()), 'static_cast', call_name(m.group(1))))
        for m in STD_IGNORE.finditer(code):
            drops.append((rel, line_of(code, m.start()), 'std::ignore', call_name(m.group(1))))
        for m in MAYBE_UNUSED.finditer(code):
            end = code.find(';', m.end())
            decl = code[m.end():end if end >= 0 else len(code)]
            call = re.search(r'=\s*!?\s*(' + CHAIN + r')\s*[(<{]', decl)
            name = re.search(r'(\w+)\s*(?:=|;|$|\{|\[)', decl)
            drops.append((rel, line_of(code, m.start()), 'maybe_unused',
                          call_name(call.group(1)) if call else (name.group(1) if name else '?')))
        for m in IGNORE_CALL.finditer(code):
            # `x.ignore(...)` of our results; std::cin.ignore and the like take no text.
            after = code[m.end():m.end() + 200].lstrip()
            if not after.startswith('"'):
                continue
            drops.append((rel, line_of(code, m.start()), 'ignore', name_before(code, m.start())))
        for m in LOOKED_AWAY.finditer(code):
            start = statement_start(code, m.start())
            if is_bare_statement(code, start, m.end() - 1):
                faults.append('src/%s:%d: .%s() as a statement throws the answer away: check '
                              'it, or ignore("why") a failure that changes nothing' %
                              (rel, line_of(code, m.start()), m.group(1)))
    return drops, faults


def is_used_write(body, m):
    """Whether the call matched is a write whose answer is used: in a condition, assigned,
    returned, handed on or looked at. A write's result must be used (the build refuses it
    otherwise), so a call whose answer goes nowhere is a string's append or a stream's write."""
    if m.group(1) in NOT_WRITES:
        return False
    close = matching(body, m.end() - 1, '(', ')', 1)
    if close < 0:
        return False
    if re.match(r'\s*(?:\.|->)\s*(?:ok|error|message|ignore|value)\s*\(', body[close + 1:]):
        return True
    lead = re.sub(r'\s+', ' ', body[statement_start(body, m.start()):m.start()]).rstrip()
    # Take off the object the call is made on: names, members, calls and braced values.
    while True:
        lead = re.sub(r'[\w:.\->\[\]]*$', '', lead).rstrip()
        if not lead or lead[-1] not in ')}':
            break
        opener = matching(lead, len(lead) - 1, lead[-1], '(' if lead[-1] == ')' else '{', -1)
        if opener < 0:
            break
        lead = lead[:opener].rstrip()
    return bool(re.search(r'(?:[=(!,?:&|]|\breturn)$', lead))


def find_writers(sources):
    """(file, line, return type, name) of each function returning bool or an optional text
    that writes and says its failure so."""
    found = []
    for rel, code in sources:
        if not rel.endswith(('.cpp', '.cc', '.h', '.hpp')):
            continue
        for m in BOOL_OR_TEXT.finditer(code):
            close = matching(code, m.end() - 1, '(', ')', 1)
            if close < 0:
                continue
            rest = code[close + 1:close + 80]
            head = re.match(r'\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{', rest)
            if not head:
                continue
            body_open = close + 1 + head.end() - 1
            body_close = matching(code, body_open, '{', '}', 1)
            body = code[body_open:body_close]
            if not any(is_used_write(body, w) for w in WRITE_CALL.finditer(body)):
                continue
            kind = m.group(1)
            if kind == 'bool':
                says = re.search(r'\breturn\s+false\s*;|\breturn\b[^;]*(?:\.ok\s*\(\s*\)|'
                                 r'static_cast\s*<\s*bool\s*>|[!=]=\s*0\b)', body)
            else:
                says = re.search(r'\breturn\s+(?!std::nullopt|\{\s*\})[^;]+;', body)
            if says:
                found.append((rel, line_of(code, m.start(2)), kind, m.group(2).split('::')[-1]))
    return found


def read_allow(path):
    entries, faults = {}, []
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = [p.strip() for p in line.split('|')]
            words = parts[1].split() if len(parts) == 4 else []
            kind_ok = len(words) == 2 and (words[0] in SPELLINGS or words[0] in ('passes',
                                                                                 'returns'))
            listed_only = kind_ok and words[0] in ('passes', 'returns')
            count_ok = (parts[2] == '-') if listed_only else (len(parts) == 4 and
                                                             parts[2].isdigit())
            if len(parts) != 4 or not kind_ok or not count_ok or not parts[3]:
                faults.append('%s:%d: an entry is "file | <spelling> <call> | count | why" '
                              '(spelling: %s; or "passes"/"returns" with count "-")' %
                              (path, n, ', '.join(SPELLINGS)))
                continue
            key = (parts[0], words[0], words[1])
            if key in entries:
                faults.append('%s:%d: %s %s listed twice' % (path, n, parts[0], parts[1]))
            entries[key] = (0 if listed_only else int(parts[2]), parts[3])
    return entries, faults


def check(src, allow_path):
    allowed, faults = read_allow(allow_path)
    sources = read_sources(src)
    read_includes(src)
    types = result_types(sources)
    drops, fixed = find_drops(sources, types)
    faults += fixed

    sinks = find_sinks(sources, types)
    passing = {(f, n) for (f, k, n) in allowed if k == 'passes'}
    for rel, line, name in sink_calls(sources, [x for x in sinks if (x[1], x[0]) not in passing]):
        drops.append((rel, line, 'sink', name))
    declared = {(rel, name) for name, rel, _ in sinks}
    for (f, k, n) in sorted(allowed):
        if k == 'passes' and (f, n) not in declared:
            faults.append('%s: %s passes %s: no function there of that name takes a result' %
                          (os.path.basename(allow_path), f, n))

    by_key = {}
    for rel, line, spelling, call in drops:
        by_key.setdefault((rel, spelling, call), []).append(line)
    for key, lines in sorted(by_key.items()):
        limit = allowed.get(key, (0, ''))[0]
        if len(lines) > limit:
            where = ', '.join('%s:%d' % (key[0], l) for l in lines)
            what = {'sink': 'handed to the sink %s' % key[2]}.get(
                key[1], 'of %s dropped by %s' % (key[2], key[1]))
            faults.append('src/%s: the result %s (%d, allowed %d) at %s: check it, or drop a '
                          'failure that changes nothing with ignore("why") and add a line to '
                          'the allow-list saying why' % (key[0], what, len(lines), limit, where))
    for key, (count, _) in sorted(allowed.items()):
        if key[1] in ('passes', 'returns'):
            continue
        have = len(by_key.get(key, []))
        if have < count:
            faults.append('%s: %s %s %s allows %d, the file holds %d: lower the count' %
                          (os.path.basename(allow_path), key[0], key[1], key[2], count, have))

    excused = {(f, n) for (f, k, n) in allowed if k == 'returns'}
    seen_writers = set()
    for rel, line, kind, name in find_writers(sources):
        seen_writers.add((rel, name))
        if (rel, name) in excused:
            continue
        faults.append('src/%s:%d: %s writes and returns %s: a caller can drop that failure '
                      'whole; return Status or a Result' % (rel, line, name, kind))
    for (f, n) in sorted(excused):
        if (f, n) not in seen_writers:
            faults.append('%s: %s returns %s: no such writer there any more' %
                          (os.path.basename(allow_path), f, n))
    return faults


PLANTED = '''#include "core/dc/a.h"
void f() {
    (void)write_dc_job(path, job, fs);
    (void)(ws.write_atomic("x", y));
    static_cast<void>(record_state(dir, state));
    auto st = ws.append("t", line);
    (void)st;
    std::ignore = ws.write_atomic("x", y);
    [[maybe_unused]] Status kept = ws.rename("a", "b");
    ws.write_atomic("x", y).ok();
    if (ready) found.has_value();
    write_receipt(dir,
                  text).ignore("a receipt nobody reads");
    cleanup(dir).ignore(
        "the reason on a line of its own");
    note_failure(ws.remove("x"));
}
std::optional<std::string> write_store_file(const Dir& ws) {
    if (!ws.write_atomic("a", "b")) return "cannot write";
    return std::nullopt;
}
bool save_marker(const Dir& ws) {
    return ws.write_atomic("m", "").ok() ? true : false;
}
bool put_marker(const Dir& ws) {
    if (!ws.write_atomic("m", "")) return false;
    return true;
}
'''


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'src')
        os.makedirs(os.path.join(src, 'core', 'dc'))
        allow = os.path.join(tmp, 'allow.txt')
        with open(allow, 'w') as f:
            f.write('core/dc/a.cpp | ignore sweep | 1 | a sweep that fails leaves what the next '
                    'one takes\n'
                    'core/dc/a.cpp | (void) write | 1 | the child between fork and exec\n'
                    'core/dc/a.h | passes answer | - | the failure is the answer to the client\n'
                    'core/dc/a.cpp | returns save_marker | - | says whether the marker was new\n')
        with open(os.path.join(src, 'core', 'dc', 'a.h'), 'w') as f:
            f.write('void note_failure(const Status& s);\n'
                    'void answer(Ctx& ctx, const Result<Body>& body);\n')
        clean = ('#include "core/dc/a.h"\nvoid g() {\n'
                 '    base::sweep(dir).ignore("the next run sweeps again");\n'
                 '    // (void)write_dc_job(path) in a comment\n'
                 '    (void)!::write(fd, b, n);\n'
                 '    answer(ctx, read_body(ctx));\n'
                 '    if (!st.ok()) return;\n    bool b = x.ok();\n    return found.has_value();\n'
                 '}\n'
                 'bool save_marker(const Dir& ws) {\n'
                 '    if (!ws.write_atomic("m", "")) return false;\n    return true;\n}\n'
                 'bool is_ready(const Dir& ws) {\n    if (!ws.valid()) return false;\n'
                 '    return true;\n}\n')
        with open(os.path.join(src, 'core', 'dc', 'a.cpp'), 'w') as f:
            f.write(clean)
        faults = check(src, allow)
        assert faults == [], faults
        with open(os.path.join(src, 'core', 'dc', 'b.cpp'), 'w') as f:
            f.write(PLANTED)
        text = '\n'.join(check(src, allow))
        for want in ('b.cpp:3', 'write_dc_job dropped by (void)',
                     'b.cpp:4', 'write_atomic dropped by (void)',
                     'b.cpp:5', 'record_state dropped by static_cast',
                     'b.cpp:7', 'st dropped by (void)',
                     'b.cpp:8', 'write_atomic dropped by std::ignore',
                     'b.cpp:9', 'rename dropped by maybe_unused',
                     'b.cpp:10: .ok() as a statement', 'b.cpp:11: .has_value() as a statement',
                     'b.cpp:13', 'write_receipt dropped by ignore',
                     'b.cpp:14', 'cleanup dropped by ignore',
                     'b.cpp:16', 'handed to the sink note_failure',
                     'b.cpp:18: write_store_file writes and returns std::optional<std::string>',
                     'b.cpp:22: save_marker writes and returns bool',
                     'b.cpp:25: put_marker writes and returns bool'):
            assert want in text, (want, text)
        assert 'b.cpp:6' not in text and 'a.cpp' not in text, text
        # A sink nobody listed is a sink: its calls in files that include it are drops.
        os.remove(os.path.join(src, 'core', 'dc', 'b.cpp'))
        with open(allow, 'a') as f:
            f.write('core/dc/a.cpp | ignore write_state | 1 | an entry the code no longer '
                    'needs\n')
        text = '\n'.join(check(src, allow))
        assert 'ignore write_state allows 1, the file holds 0' in text, text
        real = os.path.join(HERE, '..', '..', 'src')
        if os.path.isdir(real):
            copy = os.path.join(tmp, 'copy')
            shutil.copytree(real, copy)
            with open(os.path.join(copy, 'core', 'memory', 'planted.cpp'), 'w') as f:
                f.write('void planted() {\n    (void)write_entry(p);\n'
                        '    add_entry(p).ignore("planted");\n}\n')
            faults = check(copy, DEFAULT_ALLOW)
            assert any('core/memory/planted.cpp:2' in x for x in faults), faults
            assert any('core/memory/planted.cpp:3' in x for x in faults), faults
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
