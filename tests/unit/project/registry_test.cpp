// projects.yaml through upsert_project, and the link health test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "failing_disk.h"
#include "platform/clock/clock.h"
#include "project_fixture.h"

namespace quillmesh::core::project {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Calls upsert_project directly, without the dispatcher, on a workspace directory that exists but
// has no registry yet. The tests write the file they need or let the first upsert make it.
struct Upsert : ProjectFixture {
    Upsert() { testing::make_dirs(ws); }
    // As a member it holds the clock for the whole test, so an entry made by any upsert here is
    // dated 2025-03-15, and a different date shows that an old one was kept.
    platform::clock::ScopedFixedTime today{std::chrono::sys_days{std::chrono::year{2025} / 3 / 15}};
    std::string yaml() const { return read_file(ws + "/projects.yaml"); }
};

TEST_F(Upsert, ReadsTheEntriesAsYamlAndRewritesWithoutTheRest) {
    // The sample mixes what a hand-edited file may hold: a CRLF line, a blank line inside an
    // entry, an unknown key, two entries of one name, an anchor with its alias, and an entry
    // without a path.
    t.write("ws/projects.yaml",
            "# registry\r\n"
            "stray: before any entry\n"
            "projects:\n"
            "  - name: tool\n"
            "    path: \"/old/tool\"\n"
            "    owner: acme\n"
            "\n"
            "    source: &src github.com/acme/tool\n"
            "    cloned_at: 2024-01-02\n"
            "  - name: tool\n"
            "    path: /second/tool\n"
            "    source: *src\n"
            "  - name:   quoted  # a comment\n"
            "    cloned_at: '2024-05-06'\n");
    // The empty source means none is given, so it must not erase the stored one.
    ASSERT_TRUE(upsert_project(ws, "tool", "/new/tool", "", services.fs));
    // The first entry of the name takes the path, keeps its source and date; the second entry
    // stays; quotes and aliases are read as YAML reads them; comments and other keys are gone.
    const std::string tools =
        "projects:\n"
        "  - name: tool\n"
        "    path: /new/tool\n"
        "    source: github.com/acme/tool\n"
        "    cloned_at: 2024-01-02\n"
        "  - name: tool\n"
        "    path: /second/tool\n"
        "    source: github.com/acme/tool\n";
    // Keys an entry lacks stay out: the second `tool` gains no date and `quoted` no empty path.
    EXPECT_EQ(yaml(), tools +
                          "  - name: quoted\n"
                          "    cloned_at: 2024-05-06\n");

    // `quoted` takes its first path and source and keeps 2024-05-06, with the keys in the fixed
    // order name, path, source, date. `fresh` is unknown, so it goes to the end with the fixed day
    // as its date.
    ASSERT_TRUE(upsert_project(ws, "quoted", "/q", "github.com/a/quoted", services.fs));
    ASSERT_TRUE(upsert_project(ws, "fresh", "/f", "", services.fs));
    EXPECT_EQ(yaml(), tools +
                          "  - name: quoted\n"
                          "    path: /q\n"
                          "    source: github.com/a/quoted\n"
                          "    cloned_at: 2024-05-06\n"
                          "  - name: fresh\n"
                          "    path: /f\n"
                          "    cloned_at: 2025-03-15\n");
}

// A rewrite keeps just what the reader understood, so writing after a failed read would lose the
// user's text. Errors of syntax name a line, errors of shape name an entry counted from 1: in the
// fifth case the nameless `path: /b` is entry 2.
TEST_F(Upsert, ARegistryTheReaderRefusesIsNeverRewritten) {
    const std::string file = ws + "/projects.yaml";
    struct Case {
        std::string text, why;
    } cases[] = {
        {"projects:\n  - name: a\n    path: /a\n    path: /b\n",
         "yaml: duplicate key \"path\" on line 4"},
        {"projects:\n  - name: a\n    path: *nope\n",
         "yaml: alias \"nope\" has no anchor on line 3"},
        {"projects: a\n", "\"projects\" is not a list"},
        {"projects:\n  - a\n", "entry 1 is not a mapping"},
        {"projects:\n  - name: a\n  - path: /b\n", "entry 2 has no name"},
        {"projects:\n  - name: [a]\n", "entry 1: \"name\" is not text"},
    };
    for (const auto& c : cases) {
        t.write("ws/projects.yaml", c.text);
        Status up = upsert_project(ws, "b", "/b", "", services.fs);
        EXPECT_FALSE(up) << c.text;
        EXPECT_EQ(up.message(), file + ": " + c.why);
        EXPECT_EQ(yaml(), c.text);
    }
}

// Written bare, these names would come back as null, a number, a comment, a mapping, an alias or a
// quoted string, and the next upsert would miss the entry and append it again.
TEST_F(Upsert, ValuesTheReaderWouldTakeOtherwiseAreQuoted) {
    for (const std::string name : {"null", "123", "#x", "a: b", "*x", "\"q\"", "back\\slash"}) {
        fs::remove(ws + "/projects.yaml");
        ASSERT_TRUE(upsert_project(ws, name, "/p/" + name, "", services.fs)) << name;
        // Upserting another name forces the file through one full read and write before the first
        // name is looked up again.
        ASSERT_TRUE(upsert_project(ws, "other", "/o", "", services.fs)) << name;
        // Read back, the entry is found again by its name and not added twice.
        ASSERT_TRUE(upsert_project(ws, name, "/p2", "", services.fs)) << name;
        const std::string text = yaml();
        // The nested finds look for a third entry. With two, the outer one starts past the second
        // and gives npos. With one, the middle find gives npos, adding 1 wraps it to 0, and the
        // outer one meets the first entry again, so a lost entry fails here as well.
        EXPECT_EQ(text.find("- name: ", text.find("- name: ", text.find("- name: ") + 1) + 1),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("    path: /p2\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("/p/"), std::string::npos) << text;
    }
}

// The new text goes to a temporary file that is then renamed over the registry. Failing the write
// and the rename in turn covers both halves, and in both the old file must stand whole.
TEST_F(Upsert, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string old = "projects:\n  - name: a\n    path: /a\n";
    t.write("ws/projects.yaml", old);
    for (auto op : {testing::FailingDisk::Op::write, testing::FailingDisk::Op::rename}) {
        testing::FailingDisk disk(op, 1, ENOSPC);
        services.fs.disk = &disk;
        Status up = upsert_project(ws, "b", "/b", "", services.fs);
        EXPECT_FALSE(up);
        EXPECT_NE(up.message().find(std::strerror(ENOSPC)), std::string::npos) << up.message();
        EXPECT_EQ(yaml(), old);
        // The listing is of the whole workspace, so a leftover under any name would show.
        EXPECT_EQ(names_in(ws), (std::vector<std::string>{"AGENTS.md", "projects.yaml"}));
    }
}

TEST_F(Upsert, AValueWithAControlByteIsRefusedAndNothingIsWritten) {
    const std::string old = "projects:\n  - name: a\n    path: /a\n";
    t.write("ws/projects.yaml", old);
    struct Case {
        std::string name, path, source;
    } cases[] = {
        {"b\n  - name: forged", "/b", ""},
        {"b", "/p\n  - name: forged\n    path: /x/b", ""},
        {"b", "/b", "github.com/a/b\r"},
    };
    // One case each for name, path and source; the last shows that a carriage return is refused as
    // a line feed is. The message shows the byte as a \x escape instead of printing it.
    for (const auto& c : cases) {
        Status up = upsert_project(ws, c.name, c.path, c.source, services.fs);
        EXPECT_FALSE(up) << c.name << c.path;
        EXPECT_NE(up.message().find("\\x"), std::string::npos) << up.message();
        EXPECT_EQ(yaml(), old);
    }
}

TEST_F(Upsert, AFileItCannotReadIsNeverReplaced) {
    // A directory, a FIFO and a dangling link stand where the registry belongs.
    dir("ws/projects.yaml");
    EXPECT_FALSE(upsert_project(ws, "a", "/a", "", services.fs));
    EXPECT_TRUE(fs::is_directory(ws + "/projects.yaml"));
    fs::remove(ws + "/projects.yaml");

    // Opening a FIFO to read waits until a writer comes, and none does here, so an upsert that
    // opened it plainly would hang the test instead of returning.
    ASSERT_EQ(::mkfifo((ws + "/projects.yaml").c_str(), 0600), 0);
    EXPECT_FALSE(upsert_project(ws, "a", "/a", "", services.fs));
    EXPECT_TRUE(fs::is_fifo(ws + "/projects.yaml"));
    fs::remove(ws + "/projects.yaml");

    link(t("gone/projects.yaml"), ws + "/projects.yaml");
    EXPECT_FALSE(upsert_project(ws, "a", "/a", "", services.fs));
    // Writing through the dangling link would have made its target; its folder must not appear
    // either.
    EXPECT_FALSE(fs::exists(t("gone")));
}

// A link may stand for the registry inside the workspace; one that leads out of it is refused
// and its target left alone.
TEST_F(Upsert, ALinkedRegistryStaysALinkButNeverLeadsOut) {
    // A bare `projects:` has no list under it and counts as an empty registry, not as a malformed
    // one.
    t.write("ws/shared/projects.yaml", "projects:\n");
    link("shared/projects.yaml", ws + "/projects.yaml");
    ASSERT_TRUE(upsert_project(ws, "a", "/a", "", services.fs));
    // A rename onto the link's own path would have put a regular file in its place, so the write
    // has to go to the link's target.
    EXPECT_TRUE(fs::is_symlink(ws + "/projects.yaml"));
    EXPECT_EQ(read_file(ws + "/shared/projects.yaml"),
              "projects:\n  - name: a\n    path: /a\n    cloned_at: 2025-03-15\n");

    fs::remove(ws + "/projects.yaml");
    t.write("shared/projects.yaml", "projects:\n");
    link(t("shared/projects.yaml"), ws + "/projects.yaml");
    auto refused = upsert_project(ws, "b", "/b", "", services.fs);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find(ws + "/projects.yaml: a link leading outside"),
              std::string::npos)
        << refused.message();
    EXPECT_EQ(read_file(t("shared/projects.yaml")), "projects:\n");
}

// An upsert reads the whole file and writes it back, so two that overlapped would each drop the
// other's entry. The four writers add ten distinct names each, and all forty must be there, which
// holds only if reading and writing are done as one step.
TEST_F(Upsert, ConcurrentWritersLoseNoEntry) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10; ++i) {
                std::string name = "p" + std::to_string(w) + "-" + std::to_string(i);
                (void)upsert_project(ws, name, "/" + name, "", services.fs);
            }
        });
    for (auto& w : writers) w.join();
    const std::string text = yaml();
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 10; ++i)
            EXPECT_NE(text.find("  - name: p" + std::to_string(w) + "-" + std::to_string(i) + "\n"),
                      std::string::npos);
}

using TargetExists = ProjectFixture;

TEST_F(TargetExists, JudgesRelativeTargetsFromTheLinksDirectory) {
    const std::string projects = dir("ws/projects");
    dir("ws/repos/tool");
    dir("elsewhere/repos/other");
    link(t("nowhere"), t("dangling"));
    // From here "../repos/other" leads to a directory that exists, while from projects/ it leads
    // to `ws/repos/other`, which does not. A test that resolved the target from the current
    // directory would answer true.
    testing::CwdGuard cwd(dir("elsewhere/deep"));
    const std::string at = projects + "/x";  // the link itself need not exist for the test
    struct Case {
        std::string target;
        bool exists;
    } cases[] = {
        {"", false},
        {ws + "/repos/tool", true},
        {ws + "/repos/none", false},
        {"../repos/tool", true},
        // Exists from the current directory, not from projects/.
        {"../repos/other", false},
        // A link to a link that dangles does not exist.
        {t("dangling"), false},
        // Only "/" makes a target absolute here; a backslash is part of a name.
        {"\\repos", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(symlink_target_exists(at, c.target), c.exists) << c.target;
}

}  // namespace
}  // namespace quillmesh::core::project
