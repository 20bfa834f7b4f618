// What the tests of the session context, the composed context, the delivery
// marks and prompt automation share: a fake context with a clock the test
// moves, saved sign-ins, and the JSON of stored records and service answers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "hooks/session_context.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel::testing {

inline constexpr double kNow = 1'700'000'000.0;
inline constexpr const char* kMember = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kWorkspace = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr const char* kProject = "99999999-8888-4777-8666-555555555555";
inline constexpr const char* kOtherProject = "00000000-8888-4777-8666-555555555555";
inline constexpr const char* kEpoch = "0f0e0d0c-0b0a-4908-8706-050403020100";

inline JsonValue parse_json(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

inline SignIn make_sign_in(std::string url, std::string token, std::optional<std::string> workspace = std::nullopt) {
    SignIn sign_in;
    sign_in.url = std::move(url);
    sign_in.token = std::move(token);
    sign_in.workspace = std::move(workspace);
    return sign_in;
}

inline std::string scope_json(const std::optional<std::string>& project = std::string(kProject),
                              const std::string& member = kMember) {
    return R"({"member": ")" + member + R"(", "workspace": ")" + kWorkspace + R"(", "project": )" +
           (project ? "\"" + *project + "\"" : std::string("null")) + "}";
}

inline ContextScope make_scope(const std::optional<std::string>& project = std::string(kProject)) {
    return ContextScope{kMember, kWorkspace, project};
}

inline std::string profile_json(const std::string& scope, const std::string& receipt, double at) {
    return R"({"scope": )" + scope + R"(, "receipt": ")" + receipt + R"(", "at": )" + py_float_repr_json(at) + "}";
}

inline std::string record_json(const std::string& epoch, double at, const std::string& profiles = "{}") {
    return R"({"format": 1, "epoch": ")" + epoch + R"(", "at": )" + py_float_repr_json(at) +
           R"(, "profiles": )" + profiles + "}";
}

// A fake context with a clock the test sets and the sign-ins it saves.
struct SessionHarness {
    FakeContext fake;
    double epoch_now = kNow;
    // Starts at the real time: the request layer bounds time-outs by the
    // thread's deadline with the real clock.
    SteadyTime monotonic = SteadyClock::now();
    ServiceClock clock{[this] { return monotonic; }, [this] { return epoch_now; }};

    SystemContext& context() { return fake.context(); }

    std::string file_path() const { return fake.state_path("session_context.json"); }
    JsonObject file() const { return read_json_object_file(file_path()); }
    std::string file_text() const { return read_test_file(file_path()); }
    void write_file(const JsonObject& object) {
        ASSERT_TRUE(write_json_file_atomic(file_path(), JsonValue(object)).has_value());
    }
    void write_file_text(const std::string& text) { write_file(parse_json(text).as_object()); }

    void save_sign_ins(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(save_test_sign_ins(fake.config_path(), sign_ins));
    }

    // The stored record of a sign-in for the session, or null.
    const JsonValue* stored(const JsonObject& object, const SignIn& sign_in, const std::string& session) const {
        return json_object_get(object, session_context_key(sign_in, "claude_code", session));
    }
};

}  // namespace quorvanel::testing
