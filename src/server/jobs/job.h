// The background job record, the job table in its insertion order, and their JSON forms:
// the job store escapes non-ASCII text, the API's answers write it as UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record_reader.h"

namespace quillmesh::server {

struct Job {
    std::string id;
    std::string cmd;
    std::vector<std::string> args;
    std::string status;
    std::string started_at;
    std::string ended_at;
    int32_t exit_code = -1;
    std::string workspace;
    std::string retry_of;
};

// Job id to job, iterated in the order the ids entered. Keys read from the store are the raw
// text between their quotes.
class JobTable {
  public:
    // A new key goes last; an existing one keeps its place and takes the new job.
    void put(const std::string& key, Job job);
    Job* find(const std::string& key);
    const Job* find(const std::string& key) const;
    bool erase(const std::string& key);
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }
    const std::vector<std::string>& keys() const { return keys_; }

  private:
    std::vector<std::string> keys_;
    std::map<std::string, Job> jobs_;
};

// The nine members in field order, compact.
std::string encode_job(const Job& job, bool escape_non_ascii);
// {"<id>":<job>,...}, compact; {} when empty.
std::string encode_job_table(const JobTable& table, bool escape_non_ascii);

// Reads a job table: an object of job objects.
platform::json::Decoded<JobTable> decode_job_table(std::string_view text);

// How a job ended, kept beside its log in a record of its own ("<id>.exit"), written before
// the job store: a store that could not be written, or a server killed before it was, is
// settled from it at the next start.
struct JobEnd {
    std::string status;  // completed, failed or canceled
    int32_t exit_code = -1;
    std::string ended_at;
};
std::string encode_job_end(const JobEnd& end);
platform::json::Decoded<JobEnd> decode_job_end(std::string_view text);

// The body of POST /api/v1/jobs.
struct JobCreateReq {
    std::string cmd;
    std::vector<std::string> args;
    std::string workspace;
};
platform::json::Decoded<JobCreateReq> decode_job_create_req(std::string_view text);

// "job_" and at least one more byte, all of them ASCII letters, digits, "_" or "-".
bool is_valid_job_id(std::string_view id);
// "failed", "completed", "canceled" or "rejected".
bool is_terminal(std::string_view status);

}  // namespace quillmesh::server
