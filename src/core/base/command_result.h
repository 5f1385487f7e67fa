// The record every command family answers with, and the check rows it carries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmesh::core {

struct DoctorCheck {
    std::string category;
    std::string name;
    std::string status;  // "ok" | "warn" | "err"
    std::string detail;
};

// An ordered string map: keys keep their insertion order, which is the JSON order.
struct OrderedData {
    std::vector<std::pair<std::string, std::string>> entries;

    void set(const std::string& key, std::string value) {
        for (auto& e : entries) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        entries.emplace_back(key, std::move(value));
    }
    const std::string* find(const std::string& key) const {
        for (const auto& e : entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
};

// What a family's verb answers before it becomes a CommandResult: whether it worked, the
// text for the reader and the members of the JSON output.
struct Report {
    bool ok = false;
    std::string message;
    OrderedData data;
    // The message for a terminal, each line's control bytes escaped; "" when it needs none.
    std::string text = {};

    // Not ok, with this message and no data.
    static Report failure(std::string message) {
        Report r;
        r.message = std::move(message);
        return r;
    }
};

struct CommandResult {
    std::string command;
    bool ok = false;
    std::string message;
    OrderedData data;
    std::vector<DoctorCheck> checks;
};

// The result of a family whose every answer names its verb: a report that carries no
// "subcommand" gets an empty one, so the key is always there.
inline CommandResult verb_result(std::string command, bool ok, std::string message,
                                 OrderedData data) {
    if (!data.find("subcommand")) data.set("subcommand", "");
    return {std::move(command), ok, std::move(message), std::move(data), {}};
}

}  // namespace quillmesh::core
