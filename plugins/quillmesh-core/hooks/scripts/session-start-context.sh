#!/bin/sh
# Prints a short orientation for a new agent session: where we are, what branch,
# what is uncommitted and which project instructions exist. Read-only and quick;
# it must never fail the session, so every probe tolerates a missing tool.

root=$(git rev-parse --show-toplevel 2>/dev/null) || root=$(pwd)
echo "Repository: $root"

if command -v git >/dev/null 2>&1 && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  branch=$(git -C "$root" symbolic-ref --quiet --short HEAD 2>/dev/null || echo "(detached)")
  echo "Branch: $branch"
  changed=$(git -C "$root" status --porcelain 2>/dev/null | wc -l | tr -d ' ')
  echo "Uncommitted paths: $changed"
  echo "Recent commits:"
  git -C "$root" log --oneline -n 5 2>/dev/null | sed 's/^/  /'
fi

for f in AGENTS.md CLAUDE.md CONTRIBUTING.md .github/copilot-instructions.md; do
  if [ -f "$root/$f" ]; then
    echo "Project instructions: $f"
  fi
done

exit 0
