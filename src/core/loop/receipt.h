// Verifier receipts: the signed approval, in a run directory, that lets one merge or close
// through the gate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmesh::core {
struct Report;
}

namespace quillmesh::core::loop {

struct GateReceipt {
    std::string action;
    std::string actor;
    std::string repo;    // "" binds to any repository
    std::string number;  // "" binds to any number
    std::string issued_at;
    std::string expires_at;
    std::string nonce;
    std::string signature;  // lowercase hex HMAC-SHA256, "" when issued without a secret
};

std::string gate_canonical_payload(const std::string& action, const std::string& actor,
                                   const std::string& repo, const std::string& number,
                                   const std::string& issued_at, const std::string& expires_at,
                                   const std::string& nonce);
// "" for an empty secret.
std::string gate_sign_receipt(const std::string& payload, const std::string& secret);

// The run directory's receipt when it allows `action` on this target now. Only a receipt
// signed under `secret` counts, so with no secret nothing does.
std::optional<GateReceipt> gate_find_receipt(const std::string& run_dir, const std::string& action,
                                             const std::string& repo, const std::string& number,
                                             const std::string& secret);

// `loop gate-issue-receipt RUN_DIR ACTION [--actor A] [--repo R] [--number N] [--ttl S]
// [--secret K]`, from the words after the verb.
Report loop_gate_issue_receipt_cmd(const std::vector<std::string>& words);

}  // namespace quillmesh::core::loop
