# A small workspace as a desktop client sees it: the workspace files, 10 people, 24 memory
# notes, 6 loops with past runs and 8 swarm runs. Sourced by bench/serve_desktop.
make_desktop_workspace() {  # directory
  local ws=$1 i d
  mkdir -p "$ws/docs" "$ws/src/app" "$ws/people" "$ws/.quillmesh/swarm/runs"
  printf '# Agents\n\nHow the agents of this workspace work.\n' > "$ws/AGENTS.md"
  printf '# Shop\n\nA small web shop.\n' > "$ws/README.md"
  for i in 1 2 3 4 5; do
    printf '# Doc %s\n\nSome text.\n' "$i" > "$ws/docs/doc-$i.md"
    printf 'export const part%s = %s;\n' "$i" "$i" > "$ws/src/app/part-$i.ts"
  done
  for i in $(seq -w 1 10); do
    printf '{"spec":"quillmesh/person@1","id":"p%s","name":"Person %s","role":"implementer","goal":"Ship the release.","archived":false}' \
      "$i" "$i" > "$ws/people/p$i.json"
  done
  for d in learnings processes todos; do
    mkdir -p "$ws/knowledge/$d"
    for i in $(seq -w 1 8); do
      {
        printf '# %s note %s\n\n' "$d" "$i"
        printf 'Recorded by the reviewer after the release of the shop, with the reasons\n'
        printf 'that led to it and what to do the next time #%s #release.\n\n' "$d"
        printf '| Date | What |\n|---|---|\n| 2025-03-0%s | decided |\n' "$i"
        for _ in 1 2 3 4 5 6; do
          printf 'A longer paragraph of prose that says what was learnt while building the shop,\n'
        done
      } > "$ws/knowledge/$d/note-$i.md"
    done
  done
  for i in 1 2 3 4 5 6; do
    d="$ws/loops/loop-$i"
    mkdir -p "$d/runs/20250301T09000${i}Z" "$d/runs/20250302T09000${i}Z"
    printf 'tier: L2\ncadence: 1d\ngoal: Label new issues.\nbudget:\n  max_tokens: 80000\n' > "$d/loop.yaml"
    printf -- '---\nlast_run: 2025-03-02T09:00:41.512Z\nlast_run_status: completed\nlast_run_id: 20250302T09000%sZ\n' "$i" > "$d/STATE.md"
    printf '{"kind":"start"}\n{"kind":"run_end","status":"completed"}\n' > "$d/runs/20250301T09000${i}Z/trace.jsonl"
    printf '{"kind":"start"}\n{"kind":"run_end","status":"completed"}\n' > "$d/runs/20250302T09000${i}Z/trace.jsonl"
  done
  for i in 1 2 3 4 5 6 7 8; do
    d="$ws/.quillmesh/swarm/runs/s20250101T12000${i}Z"
    mkdir -p "$d/artifacts"
    printf '{"version":2,"run_id":"s20250101T12000%sZ","recipe":"pair","backend":"headless","runner":"skeleton","model_profile":"balanced","run_state":"running","created_at":"2025-01-01T12:00:0%s.000Z","task":"fix it"}' \
      "$i" "$i" > "$d/state.json"
    printf '{"gates":[{"id":"final","description":"Final approval.","required":true,"approved":false,"rejected":false,"reason":""}]}' > "$d/approvals.json"
    printf '# Plan\n' > "$d/artifacts/plan.md"
  done
}
