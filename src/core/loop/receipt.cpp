/*
 * Issues and checks the gate receipt, one small JSON document in a run directory. The issuing verb
 * parses its words, stamps the times, signs a canonical payload and replaces the file atomically.
 * The finder reads it back, matches action and target, checks the expiry and then recomputes the
 * signature. Both sides build the signed text with gate_canonical_payload, so they agree as long
 * as the same seven strings go in. The secret never enters the file: the issuer takes it from the
 * environment or a flag, the finder from its caller.
 */
#include "core/loop/receipt.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/loop/gate_api_path.h"
#include "core/loop/loop.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

namespace {

// Shared by the issuing verb and gate_find_receipt. With another name here, receipts already lying
// in run directories are no longer found.
const char* const kReceiptFile = "gate-receipt.json";
// A receipt is a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kMaxReceiptBytes = 1u << 20;

// A signed decimal with optional sign; no leading digits reads as 0, and values outside
// 32 bits saturate.
std::int64_t read_ttl(const std::string& text) {
    // Reading stops at the first character that is not a digit: "90s" gives 90, and "abc" gives 0,
    // which the issuing verb turns into its default of 3600 seconds.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Clamped after each digit, so v is at most 2147483648 before the next multiplication by
        // ten and cannot overflow 64 bits. The one above INT32_MAX lets "-2147483648" come out
        // exact.
        if (v > INT32_MAX) v = INT32_MAX + 1LL;
    }
    return negative ? -v : v;
}

// The member's text: a string's own text, any other value's compact JSON, "" when missing.
std::string member_text(const base::JsonValue& obj, const char* key) {
    const base::JsonValue* v = obj.find_last(key);
    if (!v) return "";
    if (v->is_string()) return v->text;
    // A number written bare, such as 42, becomes the text "42" and then compares equal to the
    // string the caller passes.
    platform::json::Writer w;
    platform::json::write_value(w, *v);
    return w.str();
}

// A repository with its host always filled in, so that two of them can be compared part by part.
struct RepoOnHost {
    std::string host;
    std::string repo;
};
RepoOnHost repo_on_host(const std::string& text) {
    const GhRepoName name = read_gh_repo_name(text);
    // Text that does not read as a repository name is kept whole under github.com.
    if (name.repo.empty()) return {"github.com", text};
    return {name.host.empty() ? "github.com" : name.host, name.repo};
}

// The data part of each report the issuing verb gives; status is refused, usage_error, error or
// issued.
OrderedData receipt_data(const std::string& status) {
    OrderedData d;
    d.set("subcommand", "gate-issue-receipt");
    d.set("status", status);
    return d;
}

}  // namespace

std::string gate_canonical_payload(const std::string& action, const std::string& actor,
                                   const std::string& repo, const std::string& number,
                                   const std::string& issued_at, const std::string& expires_at,
                                   const std::string& nonce) {
    // The signature covers these exact bytes: keys in alphabetical order, no spaces, each value a
    // quoted string. A change of order, escaping or spacing makes the receipts signed before it
    // fail the check.
    return "{\"action\":" + platform::json::quote(action, platform::json::gate_escapes) +
           ",\"actor\":" + platform::json::quote(actor, platform::json::gate_escapes) +
           ",\"expires_at\":" + platform::json::quote(expires_at, platform::json::gate_escapes) +
           ",\"issued_at\":" + platform::json::quote(issued_at, platform::json::gate_escapes) +
           ",\"nonce\":" + platform::json::quote(nonce, platform::json::gate_escapes) +
           ",\"number\":" + platform::json::quote(number, platform::json::gate_escapes) +
           ",\"repo\":" + platform::json::quote(repo, platform::json::gate_escapes) + "}";
}

std::string gate_sign_receipt(const std::string& payload, const std::string& secret) {
    if (secret.empty()) return "";
    return platform::crypto::hmac_sha256_hex(secret, payload);
}

std::optional<GateReceipt> gate_find_receipt(const std::string& run_dir, const std::string& action,
                                             const std::string& repo, const std::string& number,
                                             const std::string& secret) {
    // An unsigned receipt proves nothing: anyone who can write the run directory could make
    // one, the agent included.
    if (secret.empty()) return std::nullopt;
    const auto read =
        base::read_regular_file(base::path_join(run_dir, kReceiptFile), kMaxReceiptBytes);
    // A failed read counts as having no receipt, and so do text that is not JSON and JSON that is
    // not an object.
    if (!read) return std::nullopt;
    const auto parsed = platform::json::parse(*read.text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const base::JsonValue& obj = *parsed;
    // Filled by position, so the order must follow the fields of GateReceipt. A missing member
    // becomes "" and is judged by the checks below.
    GateReceipt r{member_text(obj, "action"),    member_text(obj, "actor"),
                  member_text(obj, "repo"),      member_text(obj, "number"),
                  member_text(obj, "issued_at"), member_text(obj, "expires_at"),
                  member_text(obj, "nonce"),     member_text(obj, "signature")};
    // The empty test comes first: without it a receipt lacking an action would match a call with
    // an empty one.
    if (r.action.empty() || r.action != action) return std::nullopt;
    // A receipt names its host as gh does (HOST/OWNER/NAME); one that names none is for
    // github.com, and so is a call that names none.
    if (!repo.empty() && read_gh_repo_name(repo).repo.empty()) return std::nullopt;
    const RepoOnHost wanted = repo_on_host(repo);
    const RepoOnHost named = repo_on_host(r.repo);
    if (!r.repo.empty() && !repo.empty() && named.repo != wanted.repo) return std::nullopt;
    // Compared even when one side names no repository. A receipt with an empty repo is for any
    // repository on github.com, not for one on another host.
    if (named.host != wanted.host) return std::nullopt;
    if (!r.number.empty() && !number.empty() && r.number != number) return std::nullopt;
    // An expiry that cannot be parsed refuses the receipt instead of making it endless. At the
    // exact moment of expiry it still holds.
    const auto expires = platform::clock::parse_utc_datetime(r.expires_at);
    if (!expires || platform::clock::now() > *expires) return std::nullopt;
    // Signed again from the receipt's own fields, not the caller's, so one with an empty repo or
    // number still verifies. Since every field is in the payload, an edited expiry or action
    // breaks the match.
    const std::string expected =
        gate_sign_receipt(gate_canonical_payload(r.action, r.actor, r.repo, r.number, r.issued_at,
                                                 r.expires_at, r.nonce),
                          secret);
    // The time this comparison takes does not tell how much of a wrong signature was right.
    if (!platform::crypto::constant_time_equal(expected, r.signature)) return std::nullopt;
    return r;
}

VerbReport loop_gate_issue_receipt_cmd(const std::vector<std::string>& words) {
    // The verifier is a person or another program, never the agent the receipt lets through.
    if (!base::env_or_empty("QMX_GATE_RUNID").empty() ||
        !base::env_or_empty("QMX_GATE_RUNDIR").empty())
        return {false,
                "receipt refused: receipts are issued from outside a gated run "
                "(QMX_GATE_RUNID or QMX_GATE_RUNDIR is set)",
                receipt_data("refused")};
    std::string actor = base::env_or_empty("QMX_GATE_ACTOR");
    if (actor.empty()) actor = "verifier";
    std::string repo, number;
    std::int64_t ttl = 3600;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool flag =
            w == "--actor" || w == "--repo" || w == "--number" || w == "--secret" || w == "--ttl";
        // A flag counts only with a word after it. In "DIR merge --ttl" the last word becomes a
        // third positional, and ttl stays 3600.
        if (!flag || i + 1 >= words.size()) {
            positional.push_back(w);
            continue;
        }
        // Takes the next word whatever it looks like, and moves past it. A repeated flag keeps its
        // last value.
        const std::string& value = words[++i];
        if (w == "--actor") actor = value;
        if (w == "--repo") repo = value;
        if (w == "--number") number = value;
        // Set before QMX_GATE_SECRET is read below, so the flag wins over an inherited value.
        if (w == "--secret") ::setenv("QMX_GATE_SECRET", value.c_str(), 1);
        if (w == "--ttl") ttl = read_ttl(value);
    }
    if (positional.size() < 2 || positional[0].empty() || positional[1].empty())
        return {false,
                "usage: quillmesh loop gate-issue-receipt <run_dir> <action> [--actor NAME] "
                "[--repo R] [--number N] [--ttl SECS]",
                receipt_data("usage_error")};
    const std::string& run_dir = positional[0];
    const std::string& action = positional[1];
    const std::string secret = base::env_or_empty("QMX_GATE_SECRET");

    using namespace std::chrono;
    const auto now = platform::clock::now();
    // Zero, a negative number and text without leading digits all end up as one hour.
    const auto expires = now + seconds(ttl < 1 ? 3600 : ttl);
    // Formatted once and used for both the signature and the file. Formatting again from a later
    // clock reading would give a text that no longer matches what was signed.
    const std::string issued_at = platform::clock::utc_stamp_millis(now);
    const std::string expires_at = platform::clock::utc_stamp_millis(expires);
    // Microseconds since the epoch plus the process id, so two processes issuing in the same
    // microsecond still get different values.
    const std::string nonce =
        std::to_string(duration_cast<microseconds>(now.time_since_epoch()).count()) + "-" +
        std::to_string(::getpid());
    const std::string signature = gate_sign_receipt(
        gate_canonical_payload(action, actor, repo, number, issued_at, expires_at, nonce), secret);

    // The members stand in another order than in the signed payload. That does not matter, because
    // the finder reads them by key and rebuilds the payload itself.
    const std::string text =
        "{\"action\":" + platform::json::quote(action, platform::json::gate_escapes) +
        ",\"actor\":" + platform::json::quote(actor, platform::json::gate_escapes) +
        ",\"repo\":" + platform::json::quote(repo, platform::json::gate_escapes) +
        ",\"number\":" + platform::json::quote(number, platform::json::gate_escapes) +
        ",\"issued_at\":" + platform::json::quote(issued_at, platform::json::gate_escapes) +
        ",\"expires_at\":" + platform::json::quote(expires_at, platform::json::gate_escapes) +
        ",\"nonce\":" + platform::json::quote(nonce, platform::json::gate_escapes) +
        ",\"signature\":" + platform::json::quote(signature, platform::json::gate_escapes) + "}\n";
    const std::string path = base::path_join(run_dir, kReceiptFile);
    // Gates read the receipt while it is replaced: they must see the old one or the new one.
    // The run directory is not created: a mistyped one should fail, not grow a new tree.
    if (!base::is_directory(run_dir))
        return {false, "receipt issue failed: " + run_dir + ": no such directory",
                receipt_data("error")};
    // The folder the user named is the root: a link at the receipt's name is replaced, never
    // written through.
    auto run = base::Dir::open_root(run_dir);
    if (!run) return {false, "receipt issue failed: " + run.message(), receipt_data("error")};
    if (auto written = run->write_atomic(kReceiptFile, text); !written)
        return {false, "receipt issue failed: " + written.message(), receipt_data("error")};

    std::string message =
        "receipt issued for " + action + " (actor " + actor + ", expires " + expires_at + ")";
    // Either part may be empty: with only number 7 given, the message says "bound to #7".
    if (!repo.empty() || !number.empty()) message += " bound to " + repo + "#" + number;
    message += " \xE2\x86\x92 " + path;
    // An unsigned receipt is still written and reported as issued, but gate_find_receipt will not
    // accept it, hence the warning.
    if (secret.empty())
        message +=
            "\nwarning: no QMX_GATE_SECRET: this receipt is unsigned, and gates accept only "
            "receipts signed with QMX_GATE_SECRET";
    OrderedData d = receipt_data("issued");
    d.set("action", action);
    return {true, message, std::move(d)};
}

}  // namespace quillmesh::core::loop
