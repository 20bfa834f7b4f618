/*
 * Implements the context's helpers. Environment helpers read and change only the context's
 * snapshot, and every name comparison ignores ASCII case. Output helpers write through the
 * context's writer. Requests go through whichever send operation the context has. StringReader
 * hands out its fixed bytes in order, and read_all_input drains any reader until a read gives 0.
 */
#include "base/core.hpp"

#include <algorithm>
#include <cstring>

#include "base/pystr.hpp"

namespace quorvanel {

Expected<std::size_t, std::string> StringReader::read(char* buffer, std::size_t size) {
    // Clamps to what is left, so a finished reader gives 0 and signals the end. For example, 10
    // bytes read 4 at a time give 4, 4, 2 and then 0.
    const std::size_t count = std::min(size, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

Expected<std::string, std::string> read_all_input(InputReader& reader) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto got = reader.read(buffer, sizeof buffer);
        // A failing read loses the bytes gathered so far; only the error comes back.
        if (!got) return unexpected(got.error());
        if (*got == 0) return bytes;
        bytes.append(buffer, *got);
    }
}

std::optional<std::string> env_map_get(const EnvironmentMap& environment, std::string_view name) {
    for (const auto& [entry_name, value] : environment) {
        // The first match wins. env_map_set keeps at most one entry per name, so a later duplicate
        // differing in case can only come from the snapshot itself.
        if (equals_ignore_ascii_case(entry_name, name)) return value;
    }
    return std::nullopt;
}

void env_map_remove(EnvironmentMap& environment, std::string_view name) {
    std::erase_if(environment, [&](const auto& entry) { return equals_ignore_ascii_case(entry.first, name); });
}

void env_map_set(EnvironmentMap& environment, std::string_view name, std::string_view value) {
    // Removing first replaces an entry spelled in any case and moves the name to the end with the
    // new spelling.
    env_map_remove(environment, name);
    environment.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> env_var(const SystemContext& context, std::string_view name) {
    return env_map_get(context.environment, name);
}

std::optional<std::string> env_var_non_empty(const SystemContext& context, std::string_view name) {
    auto value = env_var(context, name);
    // A variable set to an empty value counts as not set here.
    if (value && value->empty()) return std::nullopt;
    return value;
}

void env_set(SystemContext& context, std::string_view name, std::string_view value) {
    env_map_set(context.environment, name, value);
}

void env_remove(SystemContext& context, std::string_view name) { env_map_remove(context.environment, name); }

IoResult print_line_checked(SystemContext& context, std::string_view text) {
    OutputWriter& writer = *context.output_writer;
    // Each step runs only if the one before it succeeded, so a failed write is never followed by a
    // flush.
    if (auto written = writer.write(text); !written) return written;
    if (auto written = writer.write("\n"); !written) return written;
    return writer.flush();
}

void print_line(SystemContext& context, std::string_view text) { (void)print_line_checked(context, text); }

std::function<void(std::string_view)> print_line_closure(SystemContext& context) {
    // Holds the context by reference, so the returned callable must not outlive it.
    return [&context](std::string_view text) { print_line(context, text); };
}

ApiResult send_with_options(SystemContext& context, std::string_view method, std::string_view origin,
                            const std::optional<std::string>& token, std::string_view path,
                            const std::optional<JsonValue>& body, const HttpRequestOptions& options) {
    if (context.send_request_with_options) {
        return context.send_request_with_options(context, method, origin, token, path, body, options);
    }
    // The fallback carries only the options' time-out; any other option, such as extra headers, is
    // dropped.
    return context.send_request(context, method, origin, token, path, body, options.timeout);
}

}  // namespace quorvanel
