// A machine for digest tests: a fake context whose Claude Code answers with
// a digest, and a scripted digest service behind its requests: per token,
// queues of lease, validate and post answers, and the service's usual answer
// once a queue is empty (no lease due, a valid lease, a recorded digest).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel::testing {

inline constexpr const char* kLeasePath = "/api/v1/digests/lease";
inline constexpr const char* kValidatePath = "/api/v1/digests/validate";
inline constexpr const char* kPostPath = "/api/v1/digests";

// A digest as Claude Code writes it, citing decisions 1 and 2.
inline const char* const kWrittenDigest =
    R"({"status": {"done": ["Checkout ships"], "in_progress": [], "next": ["Refunds"]}, )"
    R"("topics": [{"title": "Checkout", "summary": "Cards only.", "decisions": [1, 2], )"
    R"("placement": {"kind": "new_task", "title": "Checkout", "state": "done", "confidence": 0.9, "reason": "r"}, )"
    R"("views": []}], "tasks": [], "tensions": [], "areas": [], "identifiers": [], "revisits": []})";

// A lease object for project "Shop" (id 7) whose input holds decisions 1 and 2.
inline JsonValue lease_object(const std::string& lease_id = "L1") {
    return test_json(R"({"lease_id": ")" + lease_id +
                     R"(", "input_contract": 1, "project_id": 7, "lease_expires_at": "2026-12-15T00:00:00Z", )"
                     R"("project": "Shop", "today": "2026-12-14", "decisions": [{"n": 1}, {"n": 2}]})");
}

inline JsonValue lease_body(const JsonValue& lease) {
    return JsonValue(json_object_from_entries({{"format_version", JsonValue(1)}, {"digest", lease}}));
}

inline SignIn digest_sign_in(const std::string& token, std::optional<std::string> workspace = std::nullopt,
                           std::optional<std::string> workspace_name = std::nullopt) {
    SignIn sign_in;
    sign_in.url = "https://q.example";
    sign_in.token = token;
    sign_in.workspace = std::move(workspace);
    sign_in.workspace_name = std::move(workspace_name);
    return sign_in;
}

class DigestMachine {
public:
    DigestMachine() {
        fake_->claude_program_override = [] { return std::optional<std::string>("/opt/claude/bin/claude"); };
        write_digest(kWrittenDigest);
        fake_.set_request_handler([this](const RecordedRequest& request) { return answer(request); });
    }

    FakeContext& fake() { return fake_; }
    SystemContext& context() { return fake_.context(); }

    // What Claude Code answers from now on.
    void write_digest(const std::string& digest) {
        fake_.set_run_output(
            R"({"type": "result", "is_error": false, "duration_ms": 2100, "total_cost_usd": 0.03, )"
            R"("usage": {"input_tokens": 10, "cache_read_input_tokens": 5, "output_tokens": 42}, )"
            R"("modelUsage": {"claude-sonnet-4-5": {"costUSD": 0.03}}, "structured_output": )" +
            digest + "}");
    }

    void queue(const std::string& path, const std::string& token, ApiResult result) {
        queues_[{path, token}].push_back(std::move(result));
    }
    void queue(const std::string& path, const std::string& token, std::uint16_t status, JsonValue body) {
        queue(path, token, ApiResponse{status, std::move(body)});
    }
    void lease(const std::string& token, const JsonValue& lease = lease_object()) {
        queue(kLeasePath, token, 200, lease_body(lease));
    }

    // The requests to one path (and token, when given), in order.
    std::vector<RecordedRequest> requests_to(const std::string& path,
                                             const std::optional<std::string>& token = std::nullopt) const {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : fake_.requests()) {
            if (request.path == path && (!token || request.token == token)) found.push_back(request);
        }
        return found;
    }

    // The digest events as logged; `with_names` false leaves out the
    // workspace and project digests, which most cases do not look at.
    std::vector<std::string> digest_events(bool with_names = false) const {
        std::vector<std::string> found;
        for (std::string line : client_log_events(fake_.state_dir())) {
            if (!line.starts_with("safe-v1 digest")) continue;
            for (const char* key : {" workspace=", " project="}) {
                const std::size_t at = line.find(key);
                if (!with_names && at != std::string::npos) line.erase(at, std::string_view(key).size() + 16);
            }
            found.push_back(line);
        }
        return found;
    }

private:
    ApiResult answer(const RecordedRequest& request) {
        auto queued = queues_.find({request.path, request.token.value_or("")});
        if (queued != queues_.end() && !queued->second.empty()) {
            ApiResult result = std::move(queued->second.front());
            queued->second.pop_front();
            return result;
        }
        if (request.path == kLeasePath) return ApiResponse{204, JsonValue(JsonObject())};
        if (request.path == kValidatePath) return ApiResponse{200, test_json(R"({"valid": true, "input_contract": 1})")};
        ++posted_;
        return ApiResponse{201, test_json(R"({"digest": {"version": )" + std::to_string(posted_) +
                                          R"(, "topics": 1, "decisions": 2, "unsure": 0, "url": "https://q.example/d/)" +
                                          std::to_string(posted_) + R"("}})")};
    }

    FakeContext fake_;
    std::map<std::pair<std::string, std::string>, std::deque<ApiResult>> queues_;
    int posted_ = 0;
};

}  // namespace quorvanel::testing
