#!/usr/bin/python3
"""Writes the server's route declarations from docs/compatibility/cli-contract.yaml.

Usage: tools/surface/route_table.py CONTRACT OUTPUT_DIR

Each operation of the contract names its `handler`; the handlers are declared in the
contract's `dispatch_order`. A command with `takes_get` answers GET as well as its method;
an area router and an operation with `reads_oversized_body` see a body over the server's
limit themselves; `answers_inline` operations answer on the connection's thread. An operation
that is no area router and whose `request` is none or absent takes no body: the dispatcher
refuses one with members. Every POST and PUT must declare its `request`. The required members
of a `request` schema (required_all but its optional_members) are refused when absent by the
dispatcher, unless the operation `refuses_absent_itself` with a refusal of its own; the `query`
members an operation declares are the only ones a request other than GET may carry. A body
may hold only the members its `request` schema lists (an area router's: its `body` and the
contract's `area_ignored_members`, which every area body may carry and none reads); the
dispatcher matches a body's keys as written between the quotes, or decoded where the
operation's reader `matches_keys_decoded`.

Two initialiser lists are written: route_declarations.inc for route_declarations() in
src/server/route_table.cpp, and area_subcommands.inc, the verbs each area router takes (its
command's `subcommands`), for src/server/routes/sub_route.cpp. A file is only rewritten when
its text changes, so an edit of the contract that leaves it alone rebuilds nothing.
"""

import os
import sys

import yaml


def fail(message):
    sys.exit("route_table.py: " + message)


def required_members(contract, schema):
    """The members a body of the schema must hold: all of a required_all schema's but its
    optional_members, at the top level."""
    if schema not in contract.get("required_all", []):
        return []
    optional = contract.get("optional_members", {}).get(schema, [])
    return [k for k in (contract["schemas"][schema] or {}) if k not in optional]


def body_members(contract, entry):
    """The members a body may hold: an area router's `body` and the area_ignored_members, or the
    members of the `request` schema."""
    if "area" in entry:
        return list(entry.get("body") or {}) + list(contract.get("area_ignored_members") or {})
    return list(contract["schemas"][entry["request"]] or {})


def routes(contract):
    by_handler = {}

    def add(handler, entry, methods, oversized):
        if handler in by_handler:
            fail("handler %s serves two operations" % handler)
        if entry["method"] in ("POST", "PUT") and "area" not in entry and "request" not in entry:
            fail("%s %s declares no request (a schema name or none)"
                 % (entry["method"], entry["path"]))
        no_body = "area" not in entry and entry.get("request", "none") == "none"
        if no_body and oversized:
            fail("%s takes no body but reads one over the limit" % handler)
        path = "/".join(":" + w[1:-1] if w.startswith("{") and w.endswith("}") else w
                        for w in entry["path"].split("/"))
        required = [] if no_body or "area" in entry else required_members(contract,
                                                                          entry["request"])
        if required and entry.get("request_optional"):
            fail("%s takes no body at times but requires %s" % (handler, ", ".join(required)))
        if entry.get("refuses_absent_itself"):
            if not required:
                fail("%s refuses absent members itself but requires none" % handler)
            required = []
        if entry.get("matches_keys_decoded") and no_body:
            fail("%s takes no body but matches its keys decoded" % handler)
        by_handler[handler] = {"path": path, "methods": [m.lower() for m in methods],
                               "inline": bool(entry.get("answers_inline")),
                               "oversized": oversized, "no_body": no_body,
                               "query": list((entry.get("query") or {}).keys()),
                               "required": required,
                               "members": [] if no_body else body_members(contract, entry),
                               "decoded": bool(entry.get("matches_keys_decoded"))}

    for cmd in contract["commands"]:
        if "path" not in cmd:
            continue
        methods = (["GET"] if cmd.get("takes_get") else []) + [cmd["method"]]
        oversized = "area" in cmd or bool(cmd.get("reads_oversized_body"))
        add(cmd["handler"], cmd, methods, oversized)
    for nat in contract["native_operations"]:
        add(nat["handler"], nat, [nat["method"]], bool(nat.get("reads_oversized_body")))

    order = contract["dispatch_order"]
    if len(set(order)) != len(order):
        fail("dispatch_order names a handler twice")
    if set(order) != set(by_handler):
        fail("dispatch_order and the operations' handlers differ: "
             + ", ".join(sorted(set(order) ^ set(by_handler))))
    return [(h, by_handler[h]) for h in order]


GENERATED = ("// Generated from docs/compatibility/cli-contract.yaml by tools/surface/route_table.py;"
             " do not edit.")


def render(table):
    lines = [GENERATED]
    for handler, r in table:
        words = ", ".join('"%s"' % w for w in [r["path"]] + r["methods"])
        target = ("nullptr, &%s" if "/:" in r["path"] else "&%s, nullptr") % handler
        flags = ", ".join("true" if r[k] else "false" for k in ("oversized", "inline", "no_body"))
        lists = ", ".join("{%s}" % ", ".join('"%s"' % n for n in r[k])
                          for k in ("query", "required", "members"))
        decoded = "true" if r["decoded"] else "false"
        lines.append('{"%s", {%s}, %s, %s, %s, %s},' % (handler, words, target, flags, lists,
                                                        decoded))
    return "\n".join(lines) + "\n"


def render_areas(contract):
    lines = [GENERATED]
    for cmd in contract["commands"]:
        if "area" in cmd:
            verbs = ", ".join('"%s"' % v for v in cmd["subcommands"])
            lines.append('{"%s", {%s}},' % (cmd["area"], verbs))
    return "\n".join(lines) + "\n"


def write(out, text):
    if os.path.isfile(out) and open(out, encoding="utf-8").read() == text:
        return
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out)


def main():
    if len(sys.argv) != 3:
        fail("usage: route_table.py CONTRACT OUTPUT_DIR")
    with open(sys.argv[1], encoding="utf-8") as f:
        contract = yaml.safe_load(f)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "route_declarations.inc"), render(routes(contract)))
    write(os.path.join(out, "area_subcommands.inc"), render_areas(contract))
    return 0


if __name__ == "__main__":
    sys.exit(main())
