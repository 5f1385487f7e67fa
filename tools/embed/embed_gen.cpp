// Turns the data tree into one C++ source: every file's bytes in one string literal, a
// byte-ordered index of the store files, the sorted directory list, and the two server
// documents. Output depends only on the tree (no time stamps, no absolute paths).
//
// usage: quillmesh_embed <repository root> <output .cpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kTopDirs[] = {"agents", "capabilities", "catalogs", "distributions", "loops",
                                "mcp",    "packs",        "plugins",  "profiles",      "skills"};
const char* const kServerFiles[] = {"docs/surface/openapi.json", "docs/surface/cli-help.md"};

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool read_all(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes bytes as adjacent literals of bounded width; octal escapes are always three
// digits so a following digit is never swallowed.
void write_literal(std::ostream& o, const std::string& bytes) {
    if (bytes.empty()) {
        o << "\"\"";
        return;
    }
    std::string line;
    auto flush = [&] {
        o << "\n    \"" << line << "\"";
        line.clear();
    };
    for (unsigned char c : bytes) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '"') {
            line += "\\\"";
        } else if (c == '?') {
            line += "\\?";  // keeps "??x" from ever reading as a trigraph
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            line += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            line += buf;
        }
        if (c == '\n' || line.size() >= 96) flush();
    }
    if (!line.empty()) flush();
}

struct File {
    std::string rel;
    std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quillmesh_embed <repository root> <output .cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<File> files;
    for (const char* top : kTopDirs) {
        std::error_code ec;
        if (!fs::is_directory(root / top, ec)) continue;
        for (fs::recursive_directory_iterator it(root / top, ec), end; it != end && !ec;
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            File f;
            f.rel = fs::relative(it->path(), root).generic_string();
            // A backslash or a control byte would make a key that the store's path rules
            // cannot address.
            if (std::any_of(f.rel.begin(), f.rel.end(),
                            [](unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7f; })) {
                std::cerr << "quillmesh_embed: unusable file name under " << top << "\n";
                return 1;
            }
            if (!read_all(it->path(), f.bytes)) {
                std::cerr << "quillmesh_embed: cannot read " << f.rel << "\n";
                return 1;
            }
            files.push_back(std::move(f));
        }
        if (ec) {
            std::cerr << "quillmesh_embed: cannot walk " << top << ": " << ec.message() << "\n";
            return 1;
        }
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.rel < b.rel; });
    const std::size_t store_count = files.size();
    for (const char* rel : kServerFiles) {
        File f;
        f.rel = rel;
        if (!read_all(root / rel, f.bytes)) {
            std::cerr << "quillmesh_embed: missing " << rel << "\n";
            return 1;
        }
        files.push_back(std::move(f));
    }

    std::set<std::string> dirs;
    for (std::size_t i = 0; i < store_count; ++i) {
        const std::string& rel = files[i].rel;
        for (std::size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
            dirs.insert(rel.substr(0, p));
    }

    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(fnv1a(files[i].rel), i);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i].first == keys[i - 1].first) {
            std::cerr << "quillmesh_embed: key collision between " << files[keys[i].second].rel
                      << " and " << files[keys[i - 1].second].rel << "\n";
            return 1;
        }
    }

    // One block holds every file's bytes and then every path, and the tables hold positions
    // in it: pointers in the image would each be a relocation that every start pays for.
    std::string block;
    std::vector<std::pair<std::size_t, std::size_t>> text_at, key_at, dir_at;
    for (const auto& f : files) {
        text_at.emplace_back(block.size(), f.bytes.size());
        block += f.bytes;
    }
    for (const auto& f : files) {
        key_at.emplace_back(block.size(), f.rel.size());
        block += f.rel;
    }
    for (const auto& d : dirs) {
        dir_at.emplace_back(block.size(), d.size());
        block += d;
    }
    if (block.size() > 0xffffffffu) {
        std::cerr << "quillmesh_embed: the data tree is too large\n";
        return 1;
    }
    auto pieces = [](std::ostream& o, const char* name,
                     const std::vector<std::pair<std::size_t, std::size_t>>& at) {
        o << "constexpr Piece " << name << "[] = {\n";
        for (const auto& [pos, size] : at) o << "    {" << pos << ", " << size << "},\n";
        if (at.empty()) o << "    {0, 0},\n";
        o << "};\n\n";
    };

    std::ostringstream o;
    o << "// Generated by quillmesh_embed from the data tree. Do not edit.\n"
         "#include <vector>\n\n"
         "#include \"core/base/embed_catalog.h\"\n\n"
         "namespace quillmesh::core::base::embed {\n\nnamespace {\n\n"
         "struct Piece {\n    std::uint32_t at;\n    std::uint32_t size;\n};\n\n";
    o << "constexpr char bytes[] =";
    write_literal(o, block);
    o << ";\n\n";
    pieces(o, "text_pieces", text_at);
    pieces(o, "key_pieces", key_at);
    pieces(o, "dir_pieces", dir_at);
    o << "constexpr std::uint64_t hashes[] = {\n";
    for (const auto& f : files) o << "    " << fnv1a(f.rel) << "ull,\n";
    o << "};\n\n";
    o << "constexpr std::uint32_t by_key[] = {\n";
    for (const auto& k : keys) o << "    " << k.second << ",\n";
    o << "};\n\n";
    o << "constexpr std::size_t kFiles = " << files.size() << ", kStore = " << store_count
      << ", kDirs = " << dirs.size() << ";\n\n";
    o << R"(std::string_view piece(Piece p) {
    return {bytes + p.at, p.size};
}

// The views are made on first use.
struct Views {
    std::vector<IndexEntry> index;
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> dirs;

    Views() {
        index.reserve(kFiles + 1);
        for (std::size_t i = 0; i < kFiles; ++i)
            index.push_back({static_cast<std::int32_t>(i), hashes[i],
                             {piece(key_pieces[i]), piece(text_pieces[i])}});
        index.push_back({-1, 0, {}});
        files.reserve(kStore);
        for (std::size_t i = 0; i < kStore; ++i) files.push_back(index[i].file);
        dirs.reserve(kDirs);
        for (std::size_t i = 0; i < kDirs; ++i) dirs.push_back(piece(dir_pieces[i]));
    }
};

const Views& views() {
    static const Views v;
    return v;
}

}  // namespace

std::span<const IndexEntry> index() {
    return views().index;
}
std::span<const EmbeddedFile> store_files() {
    return views().files;
}
std::span<const std::string_view> store_dirs() {
    return views().dirs;
}
const IndexEntry& openapi_entry() {
    return views().index[kStore];
}
const IndexEntry& cli_help_entry() {
    return views().index[kStore + 1];
}
std::span<const std::uint32_t> key_order() {
    return by_key;
}

}  // namespace quillmesh::core::base::embed
)";

    // Only replace the output when it changed, so an unchanged tree rebuilds nothing.
    const std::string text = o.str();
    std::string old;
    if (read_all(argv[2], old) && old == text) return 0;
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::cerr << "quillmesh_embed: cannot write " << tmp << "\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(tmp, argv[2], ec);
    if (ec) {
        std::cerr << "quillmesh_embed: cannot write " << argv[2] << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
