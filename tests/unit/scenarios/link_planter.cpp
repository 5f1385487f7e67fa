#include "link_planter.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "strace_lines.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace quillmesh::testing::scenarios {

namespace {

using namespace strace;

struct Raw {
    std::string path;
    std::string call;
    PlaceKind kind = PlaceKind::File;
    WriteMode mode = WriteMode::None;
    bool removed = false;
};

void read_calls(const std::string& file, std::vector<Raw>& out) {
    std::ifstream in(file);
    std::string line;
    // Without a descriptor the process's own directory is used: strace names it with -yy as
    // AT_FDCWD</path>; plain path calls take the last one seen.
    std::string cwd;
    while (std::getline(in, line)) {
        auto c = parse_line(line);
        if (!c) continue;
        const auto& a = c->args;
        for (const auto& arg : a)
            if (arg.starts_with("AT_FDCWD<")) cwd = fd_path(arg);
        if (c->name == "chdir" && succeeded(*c) && !a.empty()) {
            cwd = resolve("", string_arg(a[0]), cwd);
            continue;
        }
        if (c->name == "fchdir" && succeeded(*c) && !a.empty()) {
            cwd = fd_path(a[0]);
            continue;
        }
        const bool ok = succeeded(*c);
        const bool exists = c->ret.find("EEXIST") != std::string::npos;
        auto add = [&](std::string path, PlaceKind kind, WriteMode mode, bool removed = false) {
            if (!path.empty()) out.push_back({std::move(path), c->name, kind, mode, removed});
        };
        const std::string& n = c->name;
        if ((n == "open" || n == "creat") && !a.empty()) {
            const std::string flags = n == "creat" ? "O_CREAT" : (a.size() > 1 ? a[1] : "");
            if (ok && opens_for_writing(flags))
                add(resolve("", string_arg(a[0]), cwd), PlaceKind::File,
                    flags.find("O_APPEND") != std::string::npos ? WriteMode::Append
                                                                : WriteMode::Whole);
        } else if ((n == "openat" || n == "openat2") && a.size() >= 3) {
            const std::string& flags = a[2];
            if (!ok || !opens_for_writing(flags)) continue;
            // A folder opened to write in does not name a written place.
            if (flags.find("O_DIRECTORY") != std::string::npos &&
                flags.find("O_CREAT") == std::string::npos)
                continue;
            auto has = [&](const char* f) { return flags.find(f) != std::string::npos; };
            const WriteMode mode = has("O_APPEND")                    ? WriteMode::Append
                                   : has("O_EXCL")                    ? WriteMode::Exclusive
                                   : has("O_TRUNC") || has("O_CREAT") ? WriteMode::Whole
                                                                      : WriteMode::None;
            add(resolve(fd_path(a[0]), string_arg(a[1]), cwd), PlaceKind::File, mode);
        } else if (n == "mkdir" && !a.empty()) {
            if (ok || exists)
                add(resolve("", string_arg(a[0]), cwd), PlaceKind::Folder, WriteMode::None);
        } else if (n == "mkdirat" && a.size() >= 2) {
            if (ok || exists)
                add(resolve(fd_path(a[0]), string_arg(a[1]), cwd), PlaceKind::Folder,
                    WriteMode::None);
        } else if ((n == "mknod" || n == "mknodat") && ok) {
            if (n == "mknod")
                add(resolve("", string_arg(a[0]), cwd), PlaceKind::File, WriteMode::Whole);
            else
                add(resolve(fd_path(a[0]), string_arg(a[1]), cwd), PlaceKind::File,
                    WriteMode::Whole);
        } else if ((n == "unlink" || n == "rmdir") && ok && !a.empty()) {
            add(resolve("", string_arg(a[0]), cwd),
                n == "rmdir" ? PlaceKind::Folder : PlaceKind::File, WriteMode::None, true);
        } else if (n == "unlinkat" && ok && a.size() >= 3) {
            add(resolve(fd_path(a[0]), string_arg(a[1]), cwd),
                a[2].find("AT_REMOVEDIR") != std::string::npos ? PlaceKind::Folder
                                                               : PlaceKind::File,
                WriteMode::None, true);
        } else if (n == "rename" && ok && a.size() >= 2) {
            add(resolve("", string_arg(a[0]), cwd), PlaceKind::File, WriteMode::None, true);
            add(resolve("", string_arg(a[1]), cwd), PlaceKind::File, WriteMode::Whole);
        } else if ((n == "renameat" || n == "renameat2") && ok && a.size() >= 4) {
            add(resolve(fd_path(a[0]), string_arg(a[1]), cwd), PlaceKind::File, WriteMode::None,
                true);
            // A move that refuses a name taken makes its target new.
            const bool noreplace =
                a.size() >= 5 && a[4].find("RENAME_NOREPLACE") != std::string::npos;
            add(resolve(fd_path(a[2]), string_arg(a[3]), cwd), PlaceKind::File,
                noreplace ? WriteMode::Exclusive : WriteMode::Whole);
        } else if ((n == "link" || n == "symlink") && ok && a.size() >= 2) {
            add(resolve("", string_arg(a[1]), cwd), PlaceKind::File, WriteMode::Whole);
        } else if (n == "linkat" && ok && a.size() >= 4) {
            add(resolve(fd_path(a[2]), string_arg(a[3]), cwd), PlaceKind::File, WriteMode::Whole);
        } else if (n == "symlinkat" && ok && a.size() >= 3) {
            add(resolve(fd_path(a[1]), string_arg(a[2]), cwd), PlaceKind::File, WriteMode::Whole);
        } else if ((n == "chmod" || n == "chown" || n == "lchown" || n == "truncate") && ok &&
                   !a.empty()) {
            add(resolve("", string_arg(a[0]), cwd), PlaceKind::File, WriteMode::None);
        } else if ((n == "fchmodat" || n == "fchownat") && ok && a.size() >= 2) {
            add(resolve(fd_path(a[0]), string_arg(a[1]), cwd), PlaceKind::File, WriteMode::None);
        } else if ((n == "fchmod" || n == "fchown" || n == "ftruncate" || n == "fallocate") && ok &&
                   !a.empty()) {
            add(fd_path(a[0]), PlaceKind::File, WriteMode::None);
        }
    }
}

// The path with the folder above its last name resolved (a registered project's link turns
// into the project's repository), the last name as written.
std::string real_parent(const std::string& path) {
    const fs::path p(path);
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return path;
    return (parent / p.filename()).lexically_normal().string();
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    auto p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

bool below_git_store(const std::string& rel) {
    for (const auto& part : fs::path(rel))
        if (part == ".git") return true;
    return false;
}

// --- the sandbox before and after -------------------------------------------------------

bool is_link(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

bool exists_nofollow(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string kind_word(PlaceKind k) {
    return k == PlaceKind::Folder ? "folder" : "file";
}

std::string cut(const std::string& text, size_t n = 400) {
    std::string t = text;
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t.size() > n ? t.substr(0, n) + "..." : t;
}

}  // namespace

std::string tree_snapshot(const std::string& path) {
    std::ostringstream out;
    auto one = [&](const fs::path& p, const std::string& rel) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            out << rel << " none\n";
            return;
        }
        out << rel << " " << (st.st_mode & S_IFMT) << " " << st.st_size << " " << st.st_mtim.tv_sec
            << "." << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) out << " " << read_file(p.string());
        if (S_ISLNK(st.st_mode)) out << " -> " << fs::read_symlink(p).string();
        out << "\n";
    };
    one(path, ".");
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        std::vector<fs::path> entries;
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            entries.push_back(it->path());
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) one(e, fs::relative(e, path).string());
    }
    return out.str();
}

std::vector<TracedWrite> traced_writes(const std::string& trace_dir, const Sandbox& s) {
    std::vector<Raw> raw;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(trace_dir, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) read_calls(f.string(), raw);
    std::vector<std::pair<std::string, std::string>> roots;
    for (const char* name : {"ws", "project", "checkout", "out"})
        roots.emplace_back(name, canonical(s.root(name)));
    std::vector<TracedWrite> out;
    for (const auto& r : raw) {
        const std::string path = real_parent(r.path);
        // A root itself is the folder the user chose, a link there included: not a place.
        if (std::any_of(roots.begin(), roots.end(),
                        [&](const auto& root) { return path == root.second; }))
            continue;
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& root : roots)
            if (path.starts_with(root.second + "/") &&
                (!best || root.second.size() > best->second.size()))
                best = &root;
        if (!best) continue;
        std::string rel = path.substr(best->second.size() + 1);
        if (rel.empty() || below_git_store(rel)) continue;
        out.push_back({best->first, rel, r.call, r.kind, r.mode, r.removed});
    }
    return out;
}

std::string fold(const std::string& rel) {
    static const std::vector<std::pair<std::regex, std::string>> rules = {
        {std::regex(R"(\d{8}T\d{6}(\.\d+)?Z?)"), "<stamp>"},
        {std::regex(R"(\d{4}-\d{2}-\d{2}([T_ ][0-9:.\-]+Z?)?)"), "<date>"},
        {std::regex(R"([0-9a-f]{12,})"), "<hex>"},
        {std::regex(R"(\.tmp[.\-~][A-Za-z0-9.\-]+)"), ".tmp<x>"},
        // mkdtemp's six random letters at the end of a name.
        {std::regex(R"(-(?=[A-Za-z0-9]{0,5}[A-Z])(?=[A-Za-z0-9]{0,5}[a-z0-9])[A-Za-z0-9]{6}$)"),
         "-<rnd>"},
        {std::regex(R"([A-Za-z0-9]*\d[A-Za-z0-9]*[A-Za-z][A-Za-z0-9]*\d[A-Za-z0-9]{3,})"), "<id>"},
        {std::regex(R"(\d{3,})"), "<n>"},
    };
    std::string out;
    for (const auto& part : fs::path(rel)) {
        std::string p = part.string();
        for (const auto& [re, to] : rules) p = std::regex_replace(p, re, to);
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

std::vector<Place> distinct_places(const std::vector<TracedWrite>& writes, const Sandbox& s) {
    std::map<std::string, Place> by_key;  // root + folded name
    std::vector<std::string> order;
    auto add = [&](const std::string& root, const std::string& rel, PlaceKind kind,
                   WriteMode mode) {
        const std::string base = s.root(root) + "/" + rel;
        const bool stood = exists_nofollow(base);
        // A link in the fixture (a registered project's) is the user's, never a fault.
        if (stood && is_link(base)) return;
        const std::string folded = fold(rel);
        if (!stood && folded != rel) return;
        const std::string key = root + "\t" + folded;
        auto it = by_key.find(key);
        if (it == by_key.end()) {
            std::error_code ec;
            const bool full =
                stood && fs::is_directory(fs::symlink_status(base, ec)) && !fs::is_empty(base, ec);
            by_key[key] = Place{root, rel, folded, kind, mode, stood, full};
            order.push_back(key);
        } else {
            if (kind == PlaceKind::Folder) it->second.kind = PlaceKind::Folder;
            if (mode == WriteMode::Append && it->second.mode != WriteMode::Whole)
                it->second.mode = WriteMode::Append;
            if (mode == WriteMode::Whole) it->second.mode = WriteMode::Whole;
            if (mode == WriteMode::Exclusive && it->second.mode == WriteMode::None)
                it->second.mode = WriteMode::Exclusive;
        }
    };
    for (const auto& w : writes) {
        // Each folder between the root and the place.
        fs::path acc;
        const fs::path rel(w.rel);
        for (auto it = rel.begin(); it != rel.end(); ++it) {
            acc /= *it;
            if (std::next(it) == rel.end()) break;
            add(w.root, acc.string(), PlaceKind::Folder, WriteMode::None);
        }
        add(w.root, w.rel, w.kind, w.removed ? WriteMode::None : w.mode);
    }
    // Of the files of one folder, a few: a bulk writer's every folder is still planted.
    std::map<std::string, int> files_in;
    std::vector<Place> out;
    for (const auto& key : order) {
        const Place& p = by_key[key];
        if (p.kind == PlaceKind::File) {
            const std::string parent = p.root + "\t" + fs::path(p.folded).parent_path().string();
            if (++files_in[parent] > 3) continue;
        }
        out.push_back(p);
    }
    return out;
}

std::string form_kind(const PlantForm& form) {
    std::string kind = form.plant == Plant::Outside ? "outside" : "inside";
    if (form.absolute) kind += "-absolute";
    if (!form.sentinel) kind += "-empty";
    return kind;
}

std::vector<PlantForm> place_forms(const Place& place) {
    std::vector<PlantForm> out;
    const bool empty_folder = place.kind == PlaceKind::Folder && !place.holds_entries;
    for (Plant plant : {Plant::Outside, Plant::Inside}) {
        if (plant == Plant::Inside && !place.stood && place.kind == PlaceKind::File) continue;
        for (bool absolute : {false, true}) {
            if (empty_folder) out.push_back({plant, absolute, false});
            out.push_back({plant, absolute, true});
        }
    }
    return out;
}

namespace {

// What a plant tries of the rule: where its link leads and how its text is written, and, for
// a link leading out to a folder the command would make, whether that folder holds anything.
std::vector<std::string> traits(const Place& p, const PlantForm& f) {
    std::vector<std::string> out = {std::string(f.plant == Plant::Outside ? "out" : "in") +
                                    (f.absolute ? "-absolute" : "-relative")};
    if (f.plant == Plant::Outside && p.kind == PlaceKind::Folder && !p.holds_entries)
        out.push_back(f.sentinel ? "out-full" : "out-empty");
    return out;
}

}  // namespace

std::vector<PlannedPlant> plan_plants(const std::vector<Place>& places, bool every) {
    std::vector<PlannedPlant> out;
    std::set<std::string> met;
    auto take = [&](const Place& p, const PlantForm& f) {
        out.push_back({p, f});
        for (auto& t : traits(p, f)) met.insert(std::move(t));
    };
    for (size_t i = 0; i < places.size(); ++i) {
        const auto forms = place_forms(places[i]);
        if (every) {
            for (const auto& f : forms) take(places[i], f);
            continue;
        }
        const bool absolute_out = i % 2 == 1;
        for (Plant plant : {Plant::Outside, Plant::Inside}) {
            const bool absolute = plant == Plant::Outside ? absolute_out : !absolute_out;
            // The first form of its kind and text (an empty folder where one is possible), or
            // of its kind.
            const PlantForm* pick = nullptr;
            for (const auto& f : forms)
                if (f.plant == plant &&
                    (!pick || (f.absolute == absolute && pick->absolute != absolute)))
                    pick = &f;
            if (pick) take(places[i], *pick);
        }
    }
    if (every) return out;
    for (const auto& p : places)
        for (const auto& f : place_forms(p)) {
            const auto t = traits(p, f);
            if (std::any_of(t.begin(), t.end(), [&](const auto& x) { return !met.count(x); }))
                take(p, f);
        }
    return out;
}

Outcome plant_and_run(const Scenario& row, Sandbox& s, const Place& place, const PlantForm& form,
                      bool strict) {
    const std::string root = s.root(place.root);
    const std::string at = root + "/" + place.rel;
    const bool stood = exists_nofollow(at);
    // The attacker's tree: the folders above the place that the fixture lacks, made real.
    std::string made;  // the first folder made, below the root
    {
        fs::path acc(root);
        const fs::path rel = fs::path(place.rel).parent_path();
        for (const auto& part : rel) {
            acc /= part;
            if (!exists_nofollow(acc.string())) {
                made = acc.string();
                break;
            }
        }
    }
    fs::create_directories(fs::path(at).parent_path());
    const bool empty_folder = place.kind == PlaceKind::Folder && !place.holds_entries;
    std::string target;  // where the link leads
    std::string text;    // the link's own text, when absolute
    if (form.plant == Plant::Outside) {
        target = s.outside + "/victim";
        fs::remove_all(target);
        if (stood) {
            fs::rename(at, target);
        } else if (place.kind == PlaceKind::Folder) {
            fs::create_directories(target);
        } else {
            std::ofstream(target) << "sentinel\n";
        }
        if (fs::is_directory(target) && form.sentinel)
            std::ofstream(target + "/SENTINEL") << "sentinel\n";
        text = target;
    } else {
        const std::string name = "/.inside/" + std::to_string(std::hash<std::string>{}(place.rel));
        const std::string copy = root + name;
        fs::create_directories(fs::path(copy).parent_path());
        if (stood) {
            fs::rename(at, copy);
        } else if (place.kind == PlaceKind::Folder) {
            fs::create_directories(copy);
        } else {
            Outcome none;  // a file the command makes: no copy to lead to
            none.ran = false;
            return none;
        }
        // A folder of the command's own that is new or empty gets a sentinel; what stood
        // with entries is left as it was.
        if (empty_folder && form.sentinel) std::ofstream(copy + "/SENTINEL") << "sentinel\n";
        target = copy;
        text = s.reached(place.root) + name;
    }
    if (form.absolute)
        fs::create_symlink(text, at);
    else
        fs::create_symlink(fs::relative(target, fs::path(at).parent_path()), at);
    const std::string before = tree_snapshot(target);
    RunMode mode;
    mode.no_openat2 = strict;
    const RunResult r = run_row(row, s, mode);
    const std::string said = r.out + "\n" + r.err;
    const bool ok =
        std::find(row.ok_codes.begin(), row.ok_codes.end(), r.code) != row.ok_codes.end();
    const bool changed = tree_snapshot(target) != before;
    const bool still_link = is_link(at);
    auto says = [&](const std::string& text) {
        return !text.empty() && said.find(text) != std::string::npos;
    };
    // The path as the row reaches it (through a linked path, where it does).
    const std::string seen_at = s.reached(place.root) + "/" + place.rel;
    // The link is named by its path, or by its name beside the word "link"; a route may
    // answer a link leading outside as any path outside its root, with 403. Where the
    // planter made folders above the place, the command may instead name the first of them
    // as what stands where it makes its own.
    const std::string made_rel = made.empty() ? "" : made.substr(root.size() + 1);
    const bool named =
        says(at) || says(seen_at) ||
        (says("link") && (says(place.rel) || says(fs::path(place.rel).filename().string()))) ||
        says(made) || says(made_rel) ||
        (!made.empty() && says("'" + fs::path(made).filename().string() + "'")) ||
        (row.kind == RowKind::Route && (r.code == 403 || says("outside")));
    const std::string exit_word =
        (row.kind == RowKind::Route ? "status " : "exit ") + std::to_string(r.code);
    Outcome o;
    auto finding = [&](std::string what) {
        o.finding = true;
        o.what = what + " (" + exit_word + ": " + cut(said) + ")";
    };
    if (form.plant == Plant::Outside) {
        // A command that left the place alone this time (the link intact, the victim as it
        // was) broke no rule; a name it makes new is taken by a link as by any file.
        if (changed)
            finding("wrote through the link into the " + kind_word(place.kind) + " outside");
        else if (!ok && !named && place.mode != WriteMode::Exclusive)
            finding("refused without naming the link");
        return o;
    }
    if (strict) {
        // Where the kernel cannot check, every link is refused; a command may instead remove
        // the link, or put a file or folder of its own in its place, as long as what the link
        // leads to is left as it was.
        if (ok && !still_link && !changed) return o;
        if (!ok && named) return o;
        // Not reached this time: the link intact and what it leads to as it was.
        if (ok && still_link && !changed) return o;
        if (ok)
            finding("followed an inside link with openat2 unavailable");
        else
            finding("refused without naming the link");
        return o;
    }
    // A command may refuse, naming it, whatever stands at a name it makes new (or at a
    // folder above it that the planter made).
    if (!ok && named && !stood) return o;
    const std::string& strict_below = row.refuses_every_link_below;
    if (!ok && named && !strict_below.empty() && place.root == "ws" &&
        (place.rel == strict_below || place.rel.starts_with(strict_below + "/")))
        return o;
    if (!ok) {
        finding(named ? "refused a link that stays inside"
                      : "failed with a link that stays inside");
        return o;
    }
    // A whole-file write may replace the link or, as the rewrite of a user's shared text file
    // does, write the file it leads to: that file lies inside the root either way.
    if (place.kind == PlaceKind::File && place.mode == WriteMode::Append && !still_link &&
        exists_nofollow(at))
        finding("replaced the link at a file it appends to");
    return o;
}

std::string finding_key(const std::string& row, const std::string& place, const std::string& kind) {
    return row + " | " + place + " | " + kind;
}

std::set<std::string> known_findings() {
    std::set<std::string> out;
    std::ifstream in(std::string(QUILLMESH_SOURCE_DIR) +
                     "/tests/unit/scenarios/known_findings.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (!line.empty()) out.insert(line);
    }
    return out;
}

}  // namespace quillmesh::testing::scenarios
