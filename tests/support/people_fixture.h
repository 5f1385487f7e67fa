// A workspace directory with people files, shared by the people tests.
#pragma once

#include <string>

#include "test_support.h"

namespace quillmesh::testing {

// A valid person document; `extra` members are appended inside the object.
inline std::string person_json(const std::string& id, const std::string& role,
                               bool archived = false, const std::string& extra = "") {
    return R"({"spec":"quillmesh/person@1","id":")" + id + R"(","name":"Person )" + id +
           R"(","role":")" + role + R"(","goal":"Do the work.","archived":)" +
           (archived ? "true" : "false") + (extra.empty() ? "" : "," + extra) + "}";
}

struct PeopleWorkspace {
    TempDir dir;

    const std::string& ws() const { return dir.path(); }
    std::string people(const std::string& rel = "") const {
        return rel.empty() ? dir("people") : dir("people/" + rel);
    }
    std::string add(const std::string& id, const std::string& role, bool archived = false,
                    const std::string& extra = "") const {
        return dir.write("people/" + id + ".json", person_json(id, role, archived, extra));
    }
};

}  // namespace quillmesh::testing
