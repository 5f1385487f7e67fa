#!/bin/sh
# Checks the staged changes for mistakes an agent should not commit: leftover
# merge-conflict markers, likely secrets and files above a size limit.
# Exit 0 when clean, 2 with a list of findings otherwise. Outside a git
# repository, or with nothing staged, there is nothing to check.

max_kb=${QUILLMESH_PRECOMMIT_MAX_KB:-1024}

git rev-parse --git-dir >/dev/null 2>&1 || exit 0
files=$(git diff --cached --name-only --diff-filter=ACM 2>/dev/null)
[ -n "$files" ] || exit 0

status=0
report() {
  echo "pre-commit-validate: $1" >&2
  status=2
}

# Conflict markers and secrets are looked for in added lines only.
added=$(git diff --cached -U0 --diff-filter=ACM 2>/dev/null | grep '^+' | grep -v '^+++')

if printf '%s\n' "$added" | grep -Eq '^\+(<<<<<<< |=======$|>>>>>>> )'; then
  report "merge-conflict markers in staged changes"
fi

if printf '%s\n' "$added" | grep -Eq '(AKIA[0-9A-Z]{16}|-----BEGIN [A-Z ]*PRIVATE KEY-----|gh[pousr]_[A-Za-z0-9]{36}|xox[baprs]-[A-Za-z0-9-]{10,})'; then
  report "staged changes look like they contain a secret; use an environment variable instead"
fi

printf '%s\n' "$files" | while IFS= read -r f; do
  [ -f "$f" ] || continue
  bytes=$(wc -c < "$f")
  if [ "$bytes" -gt $((max_kb * 1024)) ]; then
    echo "pre-commit-validate: $f is $bytes bytes (limit ${max_kb} KiB)" >&2
    exit 2
  fi
done || status=2

exit $status
