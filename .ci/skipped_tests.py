#!/usr/bin/env python3
"""Lists the tests of the last ctest run that skipped, each with the reason it gave, so that a
skip is never unseen. Reads <build>/Testing/Temporary/LastTest.log."""
import re
import sys


def skipped(log_text):
    out = []
    for block in re.split(r"\n(?=\d+/\d+ Testing: )", log_text):
        head = re.match(r"\d+/\d+ Testing: (.+)", block)
        if not head:
            continue
        body = block.split("<end of output>")[0]
        if "[  SKIPPED ]" not in body:
            continue
        reason = ""
        m = re.search(r": Skipped\n(.*?)\n\s*\n?\[  SKIPPED \]", body, re.S)
        if m:
            reason = " ".join(line.strip() for line in m.group(1).splitlines() if line.strip())
        out.append((head.group(1).strip(), reason or "(no reason given)"))
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/Testing/Temporary/LastTest.log"
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError as e:
        print(f"[ci] cannot read {path}: {e}")
        return 1
    tests = skipped(text)
    if not tests:
        print("[ci] no test was skipped")
        return 0
    print(f"[ci] {len(tests)} test(s) SKIPPED:")
    for name, reason in tests:
        print(f"[ci]   SKIPPED {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
