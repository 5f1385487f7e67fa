// What the ways of starting a child share inside platform/process.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "platform/process/child.h"

namespace quillmesh::platform::process::detail {

// The path made absolute against the current directory.
std::string absolute(const std::string& path);
// The real path of a child's work directory ("" keeps ours); false with `error` set.
bool resolve_work_dir(const ChildSpec& launch, std::string& work_dir, std::string& error);

// The launch's arguments and environment as exec takes them, each list ended by a null; the
// pointers stay valid while the launch does.
struct ExecLists {
    std::vector<char*> argv;
    std::vector<char*> env;  // empty when the launch inherits ours
    char* const* envp() const;
};
ExecLists exec_lists(const ChildSpec& launch);

// Holds SIGPIPE blocked on this thread while it writes into a pipe whose reader may be gone, so
// the write fails with EPIPE instead of the signal ending a caller that does not ignore it; a
// SIGPIPE raised meanwhile is taken before the mask goes back. Call `broke` after an EPIPE.
class PipeSignalHold {
  public:
    PipeSignalHold();
    ~PipeSignalHold();
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;
    void broke() { broken_ = true; }

  private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool broken_ = false;
};

}  // namespace quillmesh::platform::process::detail
