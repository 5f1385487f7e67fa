/*
 * Covers the life of a provenance manifest: encoding it to one line of JSON, writing it into a
 * product's directory, decoding it, and using it to verify generated files. Writing goes through
 * an output tree that holds the text back until finish is called. Verification reads the manifest
 * from disk, resolves each recorded path against a base directory and compares digests, returning
 * one line for each mismatch. An unreadable manifest produces no lines at all, so an empty result
 * alone does not show that the files match.
 */
#include "core/compile/provenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_fixture.h"
#include "core/base/paths.h"

namespace quillmesh::core::compile {
namespace {

using testing::TempDir;

TEST(ProvenanceEncoding, OneArtifactManifestIsOneCompactLine) {
    ProvenanceManifest m{"1.43.0",
                         "quillmesh-craft",
                         "agent-plugins",
                         {{"quillmesh-craft/plugin.json", "generated", "n/a", "8fb34b070ab3"}}};
    // The whole string is compared, so member order, the absence of spaces and the closing newline
    // are all part of the format.
    EXPECT_EQ(encode_provenance(m),
              "{\"generatorVersion\":\"1.43.0\",\"product\":\"quillmesh-craft\",\"target\":"
              "\"agent-plugins\",\"artifacts\":[{\"path\":\"quillmesh-craft/plugin.json\","
              "\"sourceFile\":\"generated\",\"sourceDigest\":\"n/a\",\"generatedDigest\":"
              "\"8fb34b070ab3\"}]}\n");
}

TEST(ProvenanceEncoding, EscapesNonAsciiAndKeepsEmptyMembers) {
    ProvenanceManifest m{"", "p", "t", {{"p/a", "C:\\src\\caf\xC3\xA9\tx", "n/a", ""}}};
    std::string text = encode_provenance(m);
    EXPECT_NE(text.find("\"generatorVersion\":\"\""), std::string::npos);
    EXPECT_NE(text.find("\"sourceFile\":\"C:\\\\src\\\\caf\\u00e9\\tx\""), std::string::npos);
    EXPECT_NE(text.find("\"generatedDigest\":\"\""), std::string::npos);
    // The first newline found is also the last character, so no raw line break can sit inside the
    // record.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // Both halves of a surrogate pair are lower case in a manifest.
    ProvenanceManifest emoji{"", "p", "t", {{"p/\xF0\x9F\x98\x80", "n/a", "n/a", ""}}};
    EXPECT_NE(encode_provenance(emoji).find("\"path\":\"p/\\ud83d\\ude00\""), std::string::npos);
    EXPECT_EQ(encode_provenance(ProvenanceManifest{"v", "p", "t", {}}),
              "{\"generatorVersion\":\"v\",\"product\":\"p\",\"target\":\"t\",\"artifacts\":[]}\n");
}

TEST(WriteProvenance, WritesBesideTheProductAndOverwrites) {
    TempDir t;
    testing::EnvGuard env;
    // The generator version comes from the VERSION file under this root, with its line end
    // removed: "2.0.0\n" is recorded as 2.0.0.
    env.set("QUILLMESH_ROOT", t.path());
    t.write("VERSION", "2.0.0\n");
    t.write("out/p/.provenance.json", "old");
    auto tree = bundle::OutputTree::on_disk(t("out"));
    auto path =
        write_provenance(tree, t("out/p"), "p", "cursor", {{"p/a", "generated", "n/a", "abc"}});
    ASSERT_TRUE(path.ok()) << path.message();
    EXPECT_EQ(*path, t("out/p/.provenance.json"));
    // Written when the run finishes, with the last record asked for.
    EXPECT_EQ(testing::read_file(*path), "old");
    // Asking again for the same path is allowed and still leaves a single manifest after finish.
    ASSERT_TRUE(
        write_provenance(tree, t("out/p"), "p", "cursor", {{"p/a", "generated", "n/a", "abc"}})
            .ok());
    EXPECT_TRUE(tree.finish().empty());
    EXPECT_EQ(testing::read_file(*path),
              "{\"generatorVersion\":\"2.0.0\",\"product\":\"p\",\"target\":\"cursor\","
              "\"artifacts\":[{\"path\":\"p/a\",\"sourceFile\":\"generated\",\"sourceDigest\":"
              "\"n/a\",\"generatedDigest\":\"abc\"}]}\n");
}

TEST(WriteProvenance, AFileInPlaceOfTheDirectoryFails) {
    TempDir t;
    // A plain file occupies the product's directory. The error comes back from the call itself,
    // not later from finish.
    t.write("out/p", "file");
    auto tree = bundle::OutputTree::on_disk(t("out"));
    auto path = write_provenance(tree, t("out/p"), "p", "cursor", {});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.message().rfind("mkdir provenance dir failed: ", 0), 0u);
    // Here the directory is fine but the manifest's own name is taken by a directory, which gives
    // the second kind of error, also at once.
    std::filesystem::create_directories(t("out/q/.provenance.json"));
    auto blocked = write_provenance(tree, t("out/q"), "q", "cursor", {});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.message().rfind("write provenance failed: ", 0), 0u);
}

TEST(ProvenanceDecoding, ReadsByKeyWithLastOccurrenceWinning) {
    // The artifacts key under extra must not be mistaken for the top-level one, and of the two
    // top-level arrays the later replaces the earlier instead of adding to it, hence a single
    // artifact. An array given as a path is kept as its JSON text, and null reads as an empty
    // string.
    auto m = decode_provenance(
        R"({"generatorVersion": "1", "extra": {"artifacts": [{"path": "inner"}]},
            "artifacts": [{"path": "first"}],
            "artifacts": [{"path": ["a","b"], "generatedDigest": null, "x": [1, {"y": 2}]}],
            "product": null})");
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(m->generator_version, "1");
    EXPECT_EQ(m->product, "");
    ASSERT_EQ(m->artifacts.size(), 1u);
    EXPECT_EQ(m->artifacts[0].path, R"(["a","b"])");
    EXPECT_EQ(m->artifacts[0].generated_digest, "");
    // The last occurrence wins even when it is null, which clears the list read before it.
    auto emptied = decode_provenance(R"({"artifacts":[{"path":"a"}],"artifacts":null})");
    ASSERT_TRUE(emptied.ok());
    EXPECT_TRUE(emptied->artifacts.empty());
}

TEST(ProvenanceDecoding, RefusesWhatIsNotAManifest) {
    // Numbers and booleans are refused where a string belongs, although null and arrays pass in
    // the test above. A byte order mark, a second document after the first and one bad list item
    // each spoil the whole text.
    const char* bad[] = {
        "",
        "  \n",
        "[]",
        "null",
        "\xEF\xBB\xBF{}",
        R"({"artifacts":"x"})",
        R"({"artifacts":[null]})",
        R"({"artifacts":["x"]})",
        R"({"artifacts":[{"generatedDigest":12}]})",
        R"({"artifacts":[{"path":true}]})",
        R"({"target":1})",
        R"({} {})",
    };
    for (const char* text : bad) EXPECT_FALSE(decode_provenance(text).ok()) << text;
}

// The members are initialised in the order written, so t has to stay first: both paths are built
// from it. Recorded paths start at base, which is why they read b/a.md and not a.md, although the
// manifest lies inside b.
struct VerifyFixture {
    TempDir t;
    std::string base = t("plugins");
    std::string manifest = t("plugins/b/.provenance.json");
    std::string write_file(const std::string& rel, const std::string& content) {
        return t.write("plugins/" + rel, content);
    }
    std::vector<std::string> verify(const std::string& manifest_text) {
        t.write("plugins/b/.provenance.json", manifest_text);
        return verify_generated_digests(base, manifest);
    }
};

// The arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string one(const std::string& path, const std::string& digest) {
    return R"({"artifacts":[{"path":")" + path + R"(","generatedDigest":")" + digest + R"("}]})";
}

TEST(VerifyGeneratedDigests, ReportsChangedAndVanishedFilesInManifestOrder) {
    VerifyFixture f;
    std::string a = f.write_file("b/a.md", "original");
    // Taken before the edit, so that it stands for the content the manifest recorded.
    std::string digest = base::file_digest(a);
    EXPECT_TRUE(f.verify(one("b/a.md", digest)).empty());

    f.write_file("b/a.md", "edited");
    std::string now = base::file_digest(a);
    auto lines = f.verify(R"({"artifacts":[{"path":"b/a.md","generatedDigest":")" + digest +
                          R"("},{"path":"b/gone.md","generatedDigest":"0123456789ab"},)" +
                          R"({"path":"b/a.md","generatedDigest":")" + digest + R"("}]})");
    // The repeated b/a.md entry is reported a second time; entries are neither merged nor sorted.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "provenance digest drift: b/a.md (expected " + digest + ", got " + now + ")");
    EXPECT_EQ(lines[1], "provenance digest drift: b/gone.md (expected 0123456789ab, got missing)");
    EXPECT_EQ(lines[2], lines[0]);
}

TEST(VerifyGeneratedDigests, EdgeCasesOfRecordedValues) {
    VerifyFixture f;
    std::string a = f.write_file("b/a.md", "x");
    std::string upper = base::file_digest(a);
    // Digests are compared by exact case, so the upper-case form must count as drift; this needs a
    // digest with at least one letter in it. The cast keeps toupper away from negative values, for
    // which it is undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Recorded "missing" for an absent file: nothing to report.
    EXPECT_TRUE(f.verify(one("b/absent", "missing")).empty());
    // An entry without a digest is not skipped: it reads as empty, and so the line says "expected
    // , got".
    EXPECT_EQ(f.verify(R"({"artifacts":[{"path":"b/a.md"}]})"),
              std::vector<std::string>{"provenance digest drift: b/a.md (expected , got " +
                                       base::file_digest(a) + ")"});
    EXPECT_EQ(f.verify(one("b/a.md", upper)).size(), 1u);
    // An empty path checks the base directory itself, whose digest is "missing".
    EXPECT_TRUE(f.verify(one("", "missing")).empty());
    EXPECT_EQ(f.verify(one("", "abc")).size(), 1u);
    // A manifest that does not read hides everything.
    EXPECT_TRUE(f.verify(R"({"artifacts":[{"path":"b/a.md","generatedDigest":"no"},7]})").empty());
    // Empty text, an absent manifest and a directory in its place are all met with silence.
    EXPECT_TRUE(f.verify("").empty());
    EXPECT_TRUE(verify_generated_digests(f.base, f.t("nothing.json")).empty());
    EXPECT_TRUE(verify_generated_digests(f.base, f.base).empty());
}

TEST(VerifyGeneratedDigests, PathsLeavingTheBaseAreReportedAndNeverRead) {
    VerifyFixture f;
    std::string outside = f.t.write("secret.txt", "secret");
    // This is the true digest of the outside file. Had the file been read and compared, it would
    // have matched and given no line, so the line expected below shows that the path itself was
    // refused.
    std::string digest = base::file_digest(outside);
    std::filesystem::create_directories(f.t("plugins/b"));
    std::filesystem::create_symlink(outside, f.t("plugins/b/link.txt"));
    // Four ways out of the base: a parent step, a parent step hidden behind b, an absolute path,
    // and a link that lies inside but resolves outside.
    for (const std::string& path : {std::string("../secret.txt"), std::string("b/../../secret.txt"),
                                    outside, std::string("b/link.txt")}) {
        auto lines = f.verify(one(path, digest));
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0], "provenance path escapes its base: " + path);
    }
}

}  // namespace
}  // namespace quillmesh::core::compile
