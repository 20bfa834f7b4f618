// The service as the capture tests need it, answered through a FakeContext:
// repository routing per token, the session's settings and saved context,
// and capture posts acknowledged by every echo rule. Each answer can be
// replaced, and every request is kept by the fake context.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/pyjson.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel::testing {

inline constexpr std::string_view fake_service_url = "https://q.example.com";
inline constexpr std::string_view fake_repository = "github.com/acme/ledger";

class FakeService {
public:
    // How the repository routes under a token.
    enum class Route { Listed, NotListed, CaptureOff };

    explicit FakeService(FakeContext& fake) : fake_(fake) {
        fake_.set_request_handler([this](const RecordedRequest& request) { return answer(request); });
    }

    std::map<std::string, Route> routes;  // by token; absent: not listed
    std::optional<ApiResult> capture_answer;  // replaces the acknowledgement
    std::optional<ApiResult> recorded_answer;  // replaces the saved context
    std::set<std::string> tasks;  // handles GET /api/v1/tasks/<handle> knows

    int capture_posts() const {
        int count = 0;
        for (const auto& request : fake_.requests()) count += request.path == "/api/v1/captures";
        return count;
    }
    // The body of the last capture post.
    JsonValue last_capture() const {
        for (auto it = fake_.requests().rbegin(); it != fake_.requests().rend(); ++it) {
            if (it->path == "/api/v1/captures" && it->body) return *it->body;
        }
        return JsonValue();
    }

private:
    ApiResult answer(const RecordedRequest& request) {
        const std::string& path = request.path;
        if (path.starts_with("/api/v1/repository")) {
            const Route route = routes.count(request.token.value_or("")) ? routes.at(request.token.value_or(""))
                                                                           : Route::NotListed;
            const std::string listed = route == Route::NotListed ? "false" : "true";
            const std::string captured = route == Route::Listed ? "true" : "false";
            return ApiResponse{200, test_json(R"({"repository": ")" + std::string(fake_repository) +
                                              R"(", "listed": )" + listed + R"(, "captured": )" + captured +
                                              R"(, "project": "Ledger"})")};
        }
        if (path.starts_with("/api/v1/tasks/")) {
            if (tasks.count(path.substr(std::string_view("/api/v1/tasks/").size()))) {
                return ApiResponse{200, test_json(R"({"handle": "task", "markdown": "", "decisions": []})")};
            }
            return ApiResponse{404, test_json(R"({"message": "Task not found"})")};
        }
        if (path.starts_with("/api/v1/sessions/") && path.find("/recorded") != std::string::npos) {
            if (recorded_answer) return *recorded_answer;
            return ApiResponse{200, test_json(R"({"progress": null, "decisions": [], "revision_contract": 1,
                "revision_snapshots": [], "revision_coverage": {"limit": 25, "omitted_numbers": [],
                "scope_limited": false, "has_more": false}, "candidate_contract": 1,
                "delivery_target": {"contract": 1, "project_id": "project-1", "device_id": "device-1",
                "task_id": null}})")};
        }
        if (path.starts_with("/api/v1/sessions/")) {
            return ApiResponse{200, test_json(R"({"target": {"captured": true, "capture_after": null},
                "last_captured_turn": 0})")};
        }
        if (path == "/api/v1/captures") {
            if (capture_answer) return *capture_answer;
            return ApiResponse{201, matching_ack(request.body.value_or(JsonValue()))};
        }
        return ApiResponse{404, test_json(R"({"message": "Not found"})")};
    }

    FakeContext& fake_;
};

}  // namespace quorvanel::testing
