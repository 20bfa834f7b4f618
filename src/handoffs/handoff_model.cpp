#include "handoffs/handoff_model.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/discovery.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view claude_handoff_model = "sonnet";
constexpr std::string_view handoff_effort = "medium";
constexpr std::string_view output_not_object_text = "The output was not the JSON object the schema asks for.";
constexpr std::string_view output_mismatch_text = "The handoff's output did not match handoff.schema.json.";

// Strips every leading and trailing `quote`.
std::string_view strip_char(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

// The `models` array of Codex's model cache; empty when the file cannot be
// read or has none. Codex writes the file with the user's usual permissions,
// so it is read as the user's own file, not as an owner-only state file.
JsonArray codex_model_list(const SystemContext& context) {
    const std::string text = read_codex_home_file(context, "models_cache.json");
    auto cache = is_valid_utf8(text) ? json_loads(text) : Expected<JsonValue, std::string>(unexpected(std::string()));
    const JsonObject* object = cache ? cache->if_object() : nullptr;
    const JsonValue* models = object != nullptr ? json_object_get(*object, "models") : nullptr;
    if (models == nullptr || !models->is_array()) return {};
    return models->as_array();
}

const std::string* string_member(const JsonValue& entry, std::string_view key) {
    const JsonObject* object = entry.if_object();
    const JsonValue* value = object != nullptr ? json_object_get(*object, key) : nullptr;
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The listed entry that comes first by priority (the earlier one in the file
// among equals), when its slug is a text.
std::optional<std::string> cached_default_model(const JsonArray& models) {
    std::vector<const JsonValue*> listed;
    for (const JsonValue& entry : models) {
        const std::string* visibility = string_member(entry, "visibility");
        if (visibility != nullptr && *visibility == "list") listed.push_back(&entry);
    }
    if (listed.empty()) return std::nullopt;
    std::stable_sort(listed.begin(), listed.end(), [](const JsonValue* a, const JsonValue* b) {
        return json_as_int(json_object_get(a->as_object(), "priority")) <
               json_as_int(json_object_get(b->as_object(), "priority"));
    });
    const std::string* slug = string_member(*listed.front(), "slug");
    if (slug == nullptr) return std::nullopt;
    return *slug;
}

// The effort for the model by its first entry in the cache, whatever that
// entry's visibility.
std::string effort_for(const JsonArray& models, const std::string& model) {
    for (const JsonValue& entry : models) {
        const std::string* slug = string_member(entry, "slug");
        if (slug == nullptr || *slug != model) continue;
        const std::string* description = string_member(entry, "description");
        // A frontier model reasons at length on its own; low effort keeps a
        // routine summary from taking minutes.
        if (description != nullptr && py_lower(*description).find("frontier") != std::string::npos) return "low";
        const std::string* level = string_member(entry, "default_reasoning_level");
        if (level != nullptr && (*level == "low" || *level == "minimal" || *level == "none")) return *level;
        return std::string(handoff_effort);
    }
    return std::string(handoff_effort);
}

HandoffModelResult failed(std::string kind, std::string detail) {
    HandoffModelResult result;
    result.failure_kind = std::move(kind);
    result.detail = std::move(detail);
    return result;
}

// The last step of both agents' runs.
HandoffModelResult judge_run(AgentRunResult run, std::optional<JsonValue> output) {
    if (run.failure_kind) return failed(*run.failure_kind, run.message.value_or(""));
    if (!output || !output->is_object()) {
        return failed(std::string(agent_failure_invalid_output), std::string(output_mismatch_text));
    }
    HandoffModelResult result;
    result.output = std::move(output->as_object());
    result.run = std::move(run);
    return result;
}

}  // namespace

std::optional<std::string> configured_codex_model(std::string_view config_toml) {
    std::size_t start = 0;
    while (start < config_toml.size()) {
        std::size_t end = config_toml.find('\n', start);
        std::string_view line =
            config_toml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? config_toml.size() : end + 1;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string trimmed = trim_unicode_whitespace(line);
        if (trimmed.empty()) continue;
        // Only keys before the first table header belong to the top level.
        if (trimmed.front() == '[') return std::nullopt;
        if (trimmed.size() < 5 || trimmed.compare(0, 5, "model") != 0) continue;
        const std::string rest = py_lstrip(std::string_view(trimmed).substr(5));
        // Other keys that begin with "model" (model_provider, ...) do not count.
        if (rest.empty() || rest.front() != '=') continue;
        std::string value = trim_unicode_whitespace(std::string_view(rest).substr(1));
        if (const auto comment = value.find(" #"); comment != std::string::npos) value.resize(comment);
        value = trim_unicode_whitespace(value);
        const std::string_view bare = strip_char(strip_char(value, '"'), '\'');
        if (bare.empty()) return std::nullopt;
        return std::string(bare);
    }
    return std::nullopt;
}

CodexModelChoice choose_codex_model(const SystemContext& context) {
    std::string config = read_codex_home_file(context, "config.toml");
    if (!is_valid_utf8(config)) config.clear();
    const JsonArray models = codex_model_list(context);

    std::optional<std::string> model = configured_codex_model(config);
    if (!model) model = cached_default_model(models);
    if (!model) return CodexModelChoice{std::string(handoff_effort), std::nullopt};
    return CodexModelChoice{effort_for(models, *model), model};
}

HandoffModelResult run_handoff_model(SystemContext& context, bool is_codex, std::string_view input) {
    if (is_codex) {
        CodexExecOutcome outcome = run_codex_exec(context, input, choose_codex_model(context));
        return judge_run(std::move(outcome.result), std::move(outcome.answer));
    }
    ClaudePrintRun print =
        run_claude_print(context, handoff_prompt(), handoff_schema(), claude_handoff_model, handoff_effort, input);
    AgentRunResult& run = print.run;
    if (!run.failure_kind && !(print.answer && print.answer->is_object())) {
        run.failure_kind = std::string(agent_failure_invalid_output);
        run.message = std::string(output_not_object_text);
        print.answer.reset();
    }
    run.effort = std::string(handoff_effort);
    return judge_run(std::move(run), std::move(print.answer));
}

}  // namespace quorvanel
