/*
 * Checks the rows that the doctor builds, section by section, and then the whole report from
 * run_doctor. Each collector takes a root or home directory and returns DoctorCheck rows, so a
 * test lays out files in a sandbox or temporary directory, collects, and compares category, name,
 * status and detail. Several tests add files step by step and collect again, so their order
 * matters: a later expectation rests on the files written before it. Where the working directory
 * or PATH plays a part, it is set before collecting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>

#include "core/base/data_root.h"
#include "core/diag/doctor.h"
#include "core/diag/profile_checks.h"
#include "core/diag/section_checks.h"
#include "core/install/receipt.h"
#include "core/mcp/store.h"
#include "platform/clock/clock.h"
#include "sandbox.h"

using namespace quillmesh::testing;
namespace qd = quillmesh::core::diag;
using quillmesh::core::DoctorCheck;

namespace {

std::string fixture(const std::string& rel) {
    return std::string(QUILLMESH_FIXTURES) + "/" + rel;
}

bool same(const DoctorCheck& c, const DoctorCheck& want) {
    return c.category == want.category && c.name == want.name && c.status == want.status &&
           c.detail == want.detail;
}

std::string show(const std::vector<DoctorCheck>& checks) {
    std::string s;
    for (const auto& c : checks)
        s += c.category + "|" + c.name + "|" + c.status + "|" + c.detail + "\n";
    return s;
}

// ASSERT_EQ leaves only this helper, so the calling test goes on after a size mismatch; it is
// there to keep the loop from indexing past the end of want.
void expect_checks(const std::vector<DoctorCheck>& got, const std::vector<DoctorCheck>& want) {
    ASSERT_EQ(got.size(), want.size()) << show(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << show(got);
}

// Returns the first match, or null. The pointer leads into the vector passed in, so it is valid
// only while that vector lives: a result taken from a temporary must be used within the same
// expression.
const DoctorCheck* find(const std::vector<DoctorCheck>& checks, const std::string& category,
                        const std::string& name) {
    for (const auto& c : checks)
        if (c.category == category && c.name == name) return &c;
    return nullptr;
}

}  // namespace

TEST(DoctorRows, MarkAndPadding) {
    struct Case {
        DoctorCheck check;
        std::string row;
    };
    const std::string thirty(30, 'n');
    // The name is padded to 30 characters after escaping, then one space and the detail follow. In
    // the last row the escaped name has 24 characters, counting the three-byte check mark as one,
    // so 6 blanks of padding and the separator give 7 spaces. A status other than ok or warn gets
    // the cross, unknown ones included.
    const Case cases[] = {
        {{"x", "engine", "ok", "cpp"}, "  ✓  engine                         cpp"},
        {{"x", "offline", "warn", "d"}, "  ⚠  offline                        d"},
        {{"x", "skills", "err", "d"}, "  ✗  skills                         d"},
        {{"x", "skills", "bogus", "d"}, "  ✗  skills                         d"},
        // A name of 30 or more characters is followed by exactly one space.
        {{"x", thirty, "ok", "d"}, "  ✓  " + thirty + " d"},
        {{"x", thirty + "nn", "ok", "d"}, "  ✓  " + thirty + "nn d"},
        // Control bytes from a pack's directory name are shown escaped.
        {{"pack", "a\x1b[31m\n  \xE2\x9C\x93  forged", "ok", "/r/a\x1b[31m\n"},
         "  ✓  a\\x1b[31m\\x0a  ✓  forged       /r/a\\x1b[31m\\x0a"},
    };
    for (const auto& c : cases) EXPECT_EQ(qd::doctor_format_check(c.check), c.row);
}

TEST(DoctorProfiles, OnlyPresentToolsAreChecked) {
    DiagSandbox s;
    EXPECT_TRUE(qd::collect_profile_checks(s.home).empty());

    make_dirs(s.home + "/.cursor");
    expect_checks(
        qd::collect_profile_checks(s.home),
        {{"profiles", "cursor rules/", "warn", "Not installed: " + s.home + "/.cursor/rules"}});

    make_dirs(s.home + "/.claude");
    s.t.write("home/.claude/CLAUDE.md", "x");
    // A directory where a file is expected still counts as present.
    make_dirs(s.home + "/.cursor/rules");
    // Making memories/ also creates its parents, so windsurf counts as present while its rules/ is
    // reported as not installed.
    make_dirs(s.home + "/.codeium/windsurf/memories");
    make_dirs(s.home + "/.pi/agent/skills");
    // Rows come in a fixed order of tools, not in the order the directories were made: cursor was
    // made first but follows claude-code.
    expect_checks(qd::collect_profile_checks(s.home),
                  {{"profiles", "claude-code CLAUDE.md", "ok", s.home + "/.claude/CLAUDE.md"},
                   {"profiles", "claude-code agents/", "warn",
                    "Not installed: " + s.home + "/.claude/agents"},
                   {"profiles", "cursor rules/", "ok", s.home + "/.cursor/rules"},
                   {"profiles", "windsurf rules/", "warn",
                    "Not installed: " + s.home + "/.codeium/windsurf/rules"},
                   {"profiles", "windsurf memories/", "ok", s.home + "/.codeium/windsurf/memories"},
                   {"profiles", "pi skills/", "ok", s.home + "/.pi/agent/skills"}});
}

TEST(DoctorProfiles, StaleInstallNamesCreatedRetiredFilesThatStillExist) {
    DiagSandbox s;
    namespace qi = quillmesh::core::install;
    make_dirs(s.home + "/.claude/agents");
    // Returns the receipt entry for an agent file and, with exists set, writes the file too. The
    // write goes through the sandbox path home/..., which is the same place as s.home.
    auto artifact = [&](const std::string& name, const std::string& ownership, bool exists) {
        std::string path = s.home + "/.claude/agents/" + name;
        if (exists) s.t.write("home/.claude/agents/" + name, "x");
        return qi::ArtifactEntry{path, "0", ownership};
    };
    qi::InstallReceipt r;
    r.schema_version = 1;
    r.product = "quillmesh-profiles";
    r.target = "claude-code";
    // Three conditions must hold together: the entry was created by the install, the file is still
    // on disk, and its name is retired. The first three entries meet them, and each of the last
    // three fails a different one.
    r.artifacts = {artifact("docs-lookup.md", "created", true),
                   artifact("tech-assistant.md", "created", true),
                   artifact("refactor-cleaner-v2.md", "created", true),
                   artifact("reference-lookup.md", "merged", true),     // merged: the user's
                   artifact("database-reviewer.md", "created", false),  // already gone
                   artifact("planner.md", "created", true)};            // not retired
    const std::string dir = qi::default_receipt_dir();
    make_dirs(dir);
    s.t.write("home/.config/quillmesh/receipts/claude-code-quillmesh-profiles.json",
              qi::render_receipt_text(r));
    // The receipt is written by a literal path; this stops the test if default_receipt_dir names
    // another place, since an unread receipt looks just like nothing stale.
    ASSERT_TRUE(path_exists(dir + "/claude-code-quillmesh-profiles.json"));

    const auto texts = qd::detect_stale_install_check("claude-code", s.home);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "stale Quillmesh files present (3): docs-lookup.md, tech-assistant.md, "
              "refactor-cleaner-v2.md — run `quillmesh install --force --tools claude-code` to "
              "clean (preserves user files)");
    const auto checks = qd::collect_profile_checks(s.home);
    ASSERT_NE(find(checks, "profiles", "claude-code stale agents"), nullptr) << show(checks);
    EXPECT_EQ(checks.back().name, "claude-code stale agents");
    EXPECT_EQ(checks.back().status, "warn");

    // Another tool's receipt is not consulted, and no receipt means no warning.
    EXPECT_TRUE(qd::detect_stale_install_check("cursor", s.home).empty());
}

TEST(DoctorSections, McpOnASmallRoot) {
    DiagSandbox s;
    const std::string root = fixture("mcp/root");
    // The expected count comes from the provider listing, so adding a provider other than github
    // to the fixture needs no change here.
    const auto ids = quillmesh::core::mcp::list_known_mcp_providers(root);
    const auto checks = qd::collect_mcp_checks(root);
    ASSERT_EQ(checks.size(), ids.size()) << show(checks);  // no github: no docker row
    EXPECT_TRUE(same(*find(checks, "mcp", "alpha"),
                     {"mcp", "alpha", "ok", root + "/mcp/templates/alpha/config.template.json"}));
    EXPECT_TRUE(same(*find(checks, "mcp", "gamma"),
                     {"mcp", "gamma", "ok", root + "/mcp/registry/gamma.yaml"}));

    // A bare template directory is enough; github brings the docker row, found or not.
    TempDir r;
    make_dirs(r("mcp/templates/github"));
    make_dirs(r("mcp/registry"));
    const std::string bin = s.bin();
    // PATH holds only the sandbox's bin directory, so a docker on the machine running the tests
    // can't turn the warning into ok.
    s.env.set("PATH", bin);
    expect_checks(qd::collect_mcp_checks(r.path()),
                  {{"mcp", "github", "ok", r("mcp/templates/github")},
                   {"mcp", "docker", "warn",
                    std::string("docker not found (required for mcp:github) — install ") +
                        qd::kDockerInstallPage}});
    // A docker that fails when run still gives ok: the row is about finding it on PATH.
    write_script(bin + "/docker", "exit 1\n");
    const auto with_docker = qd::collect_mcp_checks(r.path());
    EXPECT_TRUE(same(with_docker.back(),
                     {"mcp", "docker", "ok", "docker at " + bin + "/docker (for mcp:github)"}));

    expect_checks(qd::collect_mcp_checks(""), {{"mcp", "providers", "warn", "no quillmesh root"}});
    TempDir empty;
    expect_checks(qd::collect_mcp_checks(empty.path()),
                  {{"mcp", "providers", "warn", "no MCP providers found"}});
}

TEST(DoctorSections, PacksAndLoops) {
    DiagSandbox s;
    CwdGuard in(s.cwd);
    TempDir r;
    expect_checks(qd::collect_pack_checks(r.path()),
                  {{"pack", "packs", "warn", "not found: " + r("packs")}});
    // Plain files directly under packs/ are not packs, so the section still finds none.
    r.write("packs/README.md", "x");
    r.write("packs/notes.txt", "x");
    expect_checks(qd::collect_pack_checks(r.path()),
                  {{"pack", "packs", "warn", "no packs found in " + r("packs")}});
    // A directory alone makes a pack; without config.yaml it is listed with a warning instead of
    // being left out.
    r.write("packs/web/config.yaml", "x");
    make_dirs(r("packs/bare"));
    auto packs = qd::collect_pack_checks(r.path());
    ASSERT_EQ(packs.size(), 2u) << show(packs);
    EXPECT_TRUE(
        same(*find(packs, "pack", "web"), {"pack", "web", "ok", r("packs/web/config.yaml")}));
    EXPECT_TRUE(
        same(*find(packs, "pack", "bare"), {"pack", "bare", "warn", "config.yaml missing"}));

    // Loops holding only LOOP.md count here though the bundled listing wants loop.yaml; with a
    // disk root the bundled listing looks at that root.
    r.write("loops/a/LOOP.md", "x");
    r.write("loops/b/notes.md", "x");
    s.env.set("QUILLMESH_ROOT", r.path());
    r.write("skills/.keep", "");
    auto loops = qd::collect_loop_checks(r.path());
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_TRUE(same(loops[0], {"loops", "bundled", "ok", "1 loops in " + r("loops")}))
        << show(loops);
    EXPECT_TRUE(
        same(loops[1], {"loops", "workspace", "warn", "no loops dir at " + s.cwd + "/loops"}))
        << show(loops);
    // Once the bundled listing finds something, its count replaces the count on disk: c has
    // loop.yaml and is the 1, while a, with only LOOP.md, is no longer counted.
    r.write("loops/c/loop.yaml", "x");
    EXPECT_EQ(qd::collect_loop_checks(r.path())[0].detail, "1 bundled loops");

    // The workspace: the working directory when no workspace is marked.
    make_dirs(s.cwd + "/loops/empty");
    EXPECT_TRUE(same(qd::collect_loop_checks(r.path())[1],
                     {"loops", "workspace", "warn", "no loops in workspace " + s.cwd}));
    s.t.write("cwd/loops/w/loop.yaml", "x");
    EXPECT_TRUE(same(qd::collect_loop_checks(r.path())[1],
                     {"loops", "workspace", "ok", "1 loops in " + s.cwd + "/loops"}));
    EXPECT_TRUE(
        same(qd::collect_loop_checks("")[0], {"loops", "bundled", "warn", "no quillmesh root"}));
}

TEST(DoctorSections, MatrixTargets) {
    TempDir r;
    const std::string path = r("docs/research/platform-capability-matrix.md");
    expect_checks(qd::collect_matrix_checks(r.path()),
                  {{"matrix", "platform-capability-matrix", "warn", "not found: " + path},
                   {"matrix", "compiler", "warn", "matrix missing, cannot verify parity"}});
    struct Case {
        std::string text;
        std::string status;
    };
    // The match is by lower-case substring, not by word: "an api table" passes because api
    // contains pi, while "Cursor and PI only" holds no target in lower case. An empty file still
    // counts as found in the first row and draws the warning only in the second.
    for (const Case& c : {Case{"only cursor here", "ok"}, Case{"an api table", "ok"},
                          Case{"Cursor and PI only", "warn"}, Case{"", "warn"}}) {
        r.write("docs/research/platform-capability-matrix.md", c.text);
        const auto checks = qd::collect_matrix_checks(r.path());
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_TRUE(same(checks[0], {"matrix", "platform-capability-matrix", "ok", path}));
        EXPECT_EQ(checks[1].status, c.status) << c.text;
    }
}

TEST(DoctorSections, AuditFailsOnlyOnSkillErrors) {
    TempDir r;
    const auto missing = qd::collect_audit_checks(r.path());
    ASSERT_EQ(missing.size(), 2u);
    // A missing skills directory is an error even though the error count shown is 0, while missing
    // loops only warn.
    EXPECT_TRUE(same(missing[0], {"audit", "skills", "err",
                                  "0 error(s): Skills directory not found: " + r("skills")}))
        << show(missing);
    EXPECT_TRUE(same(missing[1], {"audit", "loops", "warn", "loops dir missing: " + r("loops")}));

    const std::string checkout = fixture("build/checkout");
    const auto fine = qd::collect_audit_checks(checkout);
    EXPECT_EQ(fine[0].status, "ok") << show(fine);
    EXPECT_NE(fine[0].detail.find(" skills validated"), std::string::npos);
    EXPECT_TRUE(same(fine[1], {"audit", "loops", "ok", checkout + "/loops"}));

    expect_checks(qd::collect_audit_checks(""), {{"audit", "skills", "warn", "no quillmesh root"},
                                                 {"audit", "loops", "warn", "no quillmesh root"}});
}

// The built-in store answers every lookup on the root "embedded"; a directory of that name in
// the working directory is never read.
TEST(DoctorSections, BuiltInRootReadsTheStoreNotTheDisk) {
    DiagSandbox s;
    CwdGuard in(s.cwd);
    s.t.write("cwd/embedded/packs/decoy/config.yaml", "x");
    s.t.write("cwd/embedded/loops/decoy/loop.yaml", "x");
    // The decoys hold what each section accepts, cursor in the matrix included, so reading the
    // disk by mistake could show up as a decoy row or a wrong ok.
    s.t.write("cwd/embedded/docs/research/platform-capability-matrix.md", "cursor");
    const std::string root(quillmesh::core::base::embedded_root);

    const auto mcp = qd::collect_mcp_checks(root);
    const auto ids = quillmesh::core::mcp::list_known_mcp_providers(root);
    // An empty listing would let the loop below pass without checking anything.
    ASSERT_FALSE(ids.empty());
    for (const auto& id : ids) {
        const DoctorCheck* c = find(mcp, "mcp", id);
        ASSERT_NE(c, nullptr) << id;
        EXPECT_EQ(c->status, "ok") << show(mcp);
        EXPECT_EQ(c->detail.rfind("embedded/mcp/", 0), 0u) << c->detail;
    }

    for (const auto& c : qd::collect_pack_checks(root)) EXPECT_NE(c.name, "decoy");
    const auto matrix = qd::collect_matrix_checks(root);
    // Whether the matrix is in the built-in store is left open; the row must agree with the store
    // either way.
    EXPECT_EQ(matrix[0].status == "ok",
              quillmesh::core::base::data_is_file(
                  root, "embedded/docs/research/platform-capability-matrix.md"));
    const auto audit = qd::collect_audit_checks(root);
    EXPECT_TRUE(same(audit[1], {"audit", "loops", "ok", "embedded loops present"}));
    const auto prov = qd::collect_provenance_checks(root);
    expect_checks(prov, {{"provenance", "upstream.lock", "warn",
                          "not found under quillmesh root (checkout only)"}});
}

TEST(DoctorProvenance, LockAgeAndContract) {
    TempDir r;
    for (const char* rel : {"skills", "loops"}) make_dirs(r(rel));
    // Without the lock the section stops at one row, so neither expiry nor contract is reported.
    expect_checks(qd::collect_provenance_checks(r.path()),
                  {{"provenance", "upstream.lock", "warn",
                    "not found under quillmesh root (checkout only)"}});
    const std::string lock = r.write("capabilities/upstream.lock", "");
    // The time is read once and frozen, and the file times are counted back from it, so the ages
    // below are exact and don't drift while the test runs.
    const auto now = std::chrono::system_clock::now();
    quillmesh::platform::clock::ScopedFixedTime fixed(now);
    const time_t now_s = std::chrono::system_clock::to_time_t(now);
    struct Case {
        long long age;
        std::string status, detail;
    };
    // Ages are cut down to whole days: 90 days and 23 hours give 90, which isn't over the limit of
    // 90, and 91 days are stale. So the warning starts at 91 full days.
    const Case cases[] = {
        {90 * 86400 + 23 * 3600, "ok", "90d since update"},
        {91 * 86400, "warn", "stale: 91d since last update (>90d)"},
        {0, "ok", "0d since update"},
    };
    for (const auto& c : cases) {
        struct utimbuf times {
            now_s - c.age, now_s - c.age
        };
        ASSERT_EQ(::utime(lock.c_str(), &times), 0);
        const auto checks = qd::collect_provenance_checks(r.path());
        ASSERT_EQ(checks.size(), 4u);
        EXPECT_TRUE(same(checks[0], {"provenance", "upstream.lock", "ok", lock}));
        // The digest is that of the lock's content, shown whole and then as its first 12 digits,
        // so other content written above needs another digest here.
        EXPECT_TRUE(same(checks[1],
                         {"provenance", "sha", "ok",
                          "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
                          "(e3b0c44298fc)"}));
        EXPECT_TRUE(same(checks[2], {"provenance", "expiry", c.status, c.detail})) << show(checks);
        EXPECT_TRUE(same(checks[3], {"provenance", "cli-contract", "warn",
                                     "not found: " + r("docs/compatibility/cli-contract.yaml")}));
    }
    r.write("docs/compatibility/cli-contract.yaml", "x");
    EXPECT_EQ(qd::collect_provenance_checks(r.path())[3].status, "ok");
    expect_checks(qd::collect_provenance_checks(""),
                  {{"provenance", "upstream.lock", "warn", "no quillmesh root"}});
}

TEST(Doctor, ReportLayoutAndAutoFixToolChoice) {
    DiagSandbox s;
    CwdGuard in(s.cwd);
    // Blanks around the value and its case don't matter.
    s.env.set("QUILLMESH_OFFLINE", "  YES ");
    qd::DoctorOptions o;
    const auto r = qd::run_doctor(o);
    // The offline row is a warning, and warnings alone leave ok true.
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.engine, "cpp");
    EXPECT_EQ(r.root, "embedded");
    EXPECT_TRUE(r.offline);
    EXPECT_EQ(r.output.rfind("\nquillmesh doctor\n\n── Engine ──\n  ✓  engine", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("\n── Quillmesh root ──\n  ✓  root                           embedded\n"
                            "  ⚠  offline                        QUILLMESH_OFFLINE set\n"),
              std::string::npos)
        << r.output;
    // The sandbox home has no tool directories, so the Profiles section is left out with its
    // heading.
    EXPECT_EQ(r.output.find("── Profiles ──"), std::string::npos);
    EXPECT_NE(r.output.find("\n── Summary ──\n  ✓  read-only checks passed\n"), std::string::npos);
    EXPECT_EQ(r.output.back(), '\n');

    // Two non-ok claude-code checks and a cursor one: each tool once, in allowlist order.
    make_dirs(s.home + "/.cursor");
    make_dirs(s.home + "/.claude");
    o.fix = true;
    o.data_root = fixture("install/data");
    const auto fixed = qd::run_doctor(o);
    EXPECT_TRUE(fixed.fix_applied);
    EXPECT_EQ(fixed.fix_action, "update_profiles");
    EXPECT_NE(
        fixed.output.find("── Auto-fix: refreshing profiles (allowlisted) ──\nquillmesh update"),
        std::string::npos)
        << fixed.output;
    // The fix really runs against the sandbox home: the rules directory did not exist before it.
    EXPECT_TRUE(path_exists(s.home + "/.cursor/rules")) << fixed.output;
    // The fresh profile checks come last and are not printed.
    EXPECT_EQ(fixed.checks.back().category, "profiles");
    // find returns the first match, so ok here means the old warning is no longer ahead of the
    // fresh row, while the printed report still shows the state before the fix.
    EXPECT_EQ(find(fixed.checks, "profiles", "cursor rules/")->status, "ok");
    EXPECT_NE(fixed.output.find("  ⚠  cursor rules/"), std::string::npos);
}
