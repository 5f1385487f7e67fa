#!/bin/sh
# Runs before an agent writes a file. Reads the tool call (JSON) on standard input and
# checks the text about to be written, not the staged changes: leftover merge-conflict
# markers, likely secrets and content above a size limit.
# Exit 0 when clean, 2 with a list of findings otherwise; no input, nothing to check.

max_kb=${QUILLMESH_PRECOMMIT_MAX_KB:-1024}

[ -t 0 ] && exit 0
# The text an edit replaces is not being written; a call that removes a conflict or a
# secret must not be blocked for it.
call=$(cat | sed -E 's/"old_(string|str|text)"[[:space:]]*:[[:space:]]*"([^"\\]|\\.)*"//g')
[ -n "$call" ] || exit 0

path=$(printf '%s' "$call" | sed -nE 's/.*"(file_path|path)"[[:space:]]*:[[:space:]]*"(([^"\\]|\\.)*)".*/\2/p' | head -n 1)
[ -n "$path" ] || path="the file"

status=0
report() {
  echo "pre-commit-validate: $path: $1" >&2
  status=2
}

# Lines of the written text start after an escaped line feed or at the opening quote. A
# conflict needs both outer markers, so a Markdown "=======" underline is not one.
if printf '%s' "$call" | grep -Eq '(\\n|")<<<<<<< ' &&
   printf '%s' "$call" | grep -Eq '(\\n|")>>>>>>> '; then
  report "merge-conflict markers in the text to write"
fi

if printf '%s' "$call" | grep -Eq '(AKIA[0-9A-Z]{16}|-----BEGIN [A-Z ]*PRIVATE KEY-----|gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{22,}|xox[baprs]-[A-Za-z0-9-]{10,})'; then
  report "the text to write looks like it contains a secret; use an environment variable instead"
fi

bytes=$(printf '%s' "$call" | wc -c)
if [ "$bytes" -gt $((max_kb * 1024)) ]; then
  report "the text to write is about $bytes bytes (limit ${max_kb} KiB)"
fi

exit $status
