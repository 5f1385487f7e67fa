// Answers of read routes kept while nothing they were read from changes. The kernel reports
// every change (inotify) to the directories and files an answer depends on, and to each
// directory entry looked up on the way to them, so a kept answer is given again only while no
// such report has come. Whoever changes a file has its report queued before the change call
// returns: a request that follows a change always sees it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/http/ctx.h"

namespace quillmesh::server {

// Marks the thread that runs the dispatcher for a connection while it does: a handler that
// sees it answers only what is cheap and leaves the rest as route work.
class ConnectionThreadTurn {
  public:
    ConnectionThreadTurn();
    ~ConnectionThreadTurn();
    ConnectionThreadTurn(const ConnectionThreadTurn&) = delete;
    ConnectionThreadTurn& operator=(const ConnectionThreadTurn&) = delete;

  private:
    bool was_;
};
bool on_connection_thread();

class AnswerCache;

// One watched inode: every report about it, or (with a name) only the reports about that entry
// of the directory and about the directory itself.
struct AnswerMark {
    int wd = -1;
    std::string name;  // "<wd>/<entry name>", or empty for every report
    std::uint64_t count = 0;
    std::uint64_t self_count = 0;
};

// What one answer is read from, watched before it is read.
class AnswerWatch {
  public:
    // An absolute path: each directory entry looked up to reach it (through links) by name,
    // then what it names, wholly. The real path it leads to; none when it does not exist (the
    // lookup that failed stays watched) or cannot be watched.
    std::optional<std::string> path(const std::string& path);
    // `path`, then, when it is a directory, each of its entries and the directories below it
    // down to `depth` more levels, each directory once; entries whose name `skip` takes are
    // left out, as the reader leaves them.
    void tree(const std::string& path, int depth, bool (*skip)(std::string_view) = nullptr);
    // Everything named was watched: an answer read now may be kept.
    bool complete() const { return !failed_; }

  private:
    friend class AnswerCache;
    AnswerWatch(AnswerCache* cache, std::uint64_t epoch, std::uint64_t overflows,
                std::uint64_t mount_changes)
        : cache_(cache),
          epoch_(epoch),
          overflows_(overflows),
          mount_changes_(mount_changes),
          failed_(cache == nullptr) {}
    void add(const std::string& path, std::string_view name);
    void list(const std::string& dir, int depth, bool (*skip)(std::string_view));

    AnswerCache* cache_;
    std::uint64_t epoch_;
    std::uint64_t overflows_;      // the cache's count of lost reports when the watch began
    std::uint64_t mount_changes_;  // and of changes of the mount table
    bool failed_;
    std::vector<AnswerMark> marks_;
    std::set<std::pair<dev_t, ino_t>> listed_;
};

// What the kept answers may take together (bodies, keys and marks), and the largest one kept.
struct AnswerBudget {
    std::size_t bytes = 64u * 1024 * 1024;
    std::size_t largest = 16u * 1024 * 1024;
};

class AnswerCache {
  public:
    explicit AnswerCache(AnswerBudget budget = {}) : budget_(budget) {}
    ~AnswerCache();
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    // Puts the answer kept under `key` into the context (status 200, JSON) when nothing it
    // was read from has changed since. The context shares the kept bytes; nothing is copied.
    bool answer(const std::string& key, Ctx& ctx);

    // While one request reads the answer of a key afresh, the others of that key wait for it
    // (up to `limit`) and are then given what it kept, rather than each reading its own copy.
    class Turn {
      public:
        ~Turn();
        Turn(Turn&& other) noexcept : cache_(other.cache_), key_(std::move(other.key_)) {
            other.cache_ = nullptr;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;

      private:
        friend class AnswerCache;
        Turn(AnswerCache* cache, std::string key) : cache_(cache), key_(std::move(key)) {}
        AnswerCache* cache_;
        std::string key_;
    };
    Turn take_turn(const std::string& key,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Starts watching for an answer about to be read. Without inotify nothing is ever kept.
    AnswerWatch watch();
    // Keeps the context's answer under `key` when it is a 200 JSON answer no larger than the
    // budget's largest, the watch is complete and nothing it watched changed while the answer
    // was read. The oldest kept answers go to make room. The context's body moves into the
    // kept one, which the context then shares.
    void keep(const std::string& key, const AnswerWatch& watch, Ctx& ctx);
    // The bytes the kept answers take now.
    std::size_t kept_bytes();
    // What an answer of the route (the first line of its keys) is expected to take while it
    // is built: the size of the route's largest answer offered to keep(), or the largest
    // answer kept when there was none yet.
    std::size_t expected_bytes(std::string_view route);

  private:
    friend class AnswerWatch;
    struct Kept {
        std::shared_ptr<const std::string> body;
        std::vector<AnswerMark> marks;
        std::uint64_t overflows = 0;
        std::uint64_t checked_at = 0;  // the report count when the marks last held
        std::size_t bytes = 0;
        std::list<std::string>::iterator age;  // its place in `order_`
    };

    bool open_locked();
    void drain_locked();
    void reset_locked();
    // A mount or unmount anywhere may put other files under a watched path without a report
    // about it: every kept answer goes.
    void check_mounts_locked();
    void forget_locked(std::unordered_map<std::string, Kept>::iterator it);
    void forget_all_locked();
    bool holds_locked(const std::vector<AnswerMark>& marks) const;
    // Adds a watch; none when it cannot be had.
    std::optional<AnswerMark> mark(const std::string& path, std::string_view name,
                                   std::uint64_t epoch);

    AnswerBudget budget_;
    std::mutex lock_;
    int fd_ = -1;
    int mounts_fd_ = -1;  // /proc/self/mountinfo, which reports a change of the mount table
    std::uint64_t mount_changes_ = 0;
    bool unavailable_ = false;
    std::uint64_t epoch_ = 0;  // moves when the watches are dropped
    std::uint64_t reports_ = 0;
    std::uint64_t overflows_ = 0;
    std::unordered_map<int, std::uint64_t> all_;   // reports per watch
    std::unordered_map<int, std::uint64_t> self_;  // reports about the watched inode itself
    std::unordered_map<std::string, std::uint64_t> named_;  // "<wd>/<name>" -> reports
    std::unordered_map<std::string, Kept> kept_;
    std::list<std::string> order_;  // the kept keys, oldest first
    std::size_t kept_bytes_ = 0;
    std::set<std::string> reading_;  // keys whose answer a request reads afresh now
    std::unordered_map<std::string, std::size_t> route_sizes_;  // of each route's largest answer
    std::condition_variable read_;
};

}  // namespace quillmesh::server
