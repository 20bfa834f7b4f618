/*
 * Locates the Claude Code and Codex programs and the agents' configuration folders, reading the
 * environment only through the context and searching with its `which`. Codex lookups pass each hit
 * through resolve_mise_shim, which asks a mise shim for the real program in a child given an
 * agent's environment. resolve_codex_launcher then builds the folder list a Codex child searches:
 * the program's own folder and, for a node launcher, node's folders, ahead of the caller's list.
 * split_path_list and join_path_list read and write such lists, so quoted entries holding the
 * separator survive a round trip.
 */
#include "agents/discovery.hpp"

#include <algorithm>
#include <chrono>

#include "agents/agent_env.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// A variable that counts only when it is set and not empty.
std::optional<std::string> non_empty_var(const SystemContext& context, std::string_view name) {
    auto value = env_var(context, name);
    // An unset variable and one set to "" both give none, so callers fall back to their default
    // folder or program.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string home_join(const SystemContext& context, std::string_view rest) {
    return join_normalized(home_dir(context), rest);
}

// A Codex launcher that begins with this line is a node script, whose child then needs node on its
// PATH; another first line such as "#!/usr/bin/node" does not match.
constexpr std::string_view kNodeLauncherMagic = "#!/usr/bin/env node";
// Enough to hold the 19-byte launcher line; a shorter file reads back shorter and fails the prefix
// test.
constexpr std::size_t kLauncherProbeBytes = 64;
constexpr std::string_view kChatGptCodex = "ChatGPT.app/Contents/Resources/codex-cli/bin/codex";

// None stays none; a found path goes through resolve_mise_shim, so a `which` hit that is a shim
// becomes the real program.
std::optional<std::string> resolved(SystemContext& context, std::optional<std::string> found) {
    if (!found) return std::nullopt;
    return resolve_mise_shim(context, *found, "codex");
}

}  // namespace

std::optional<std::string> find_claude_cli(SystemContext& context) {
    // When the context supplies an override, its answer stands even when it is none, and nothing
    // else is tried.
    if (context.claude_program_override) return context.claude_program_override();
    // An explicit choice is final: falling back to another claude would run
    // a program the user did not pick.
    if (auto chosen = non_empty_var(context, "QUORVANEL_CLAUDE")) return context.which(context, *chosen);
    if (auto found = context.which(context, "claude")) return found;
    // On Windows the name becomes "claude.exe"; on POSIX it stays "claude".
    std::string native = home_join(context, ".local/bin/" + discovery_platform::program_file_name("claude"));
    if (is_runnable_file(native)) return native;
    return std::nullopt;
}

std::optional<std::string> find_codex_cli(SystemContext& context) {
    // The chosen path skips `which`: it is returned even when no file is there, because
    // resolve_mise_shim keeps any path it cannot canonicalise.
    if (auto chosen = non_empty_var(context, "QUORVANEL_CODEX")) return resolve_mise_shim(context, *chosen, "codex");
    if (auto found = resolved(context, context.which(context, "codex"))) return found;
    if (auto found = resolved(context, context.which(context, home_join(context, ".local/bin/codex")))) return found;

    std::vector<std::string> folders;
    // A variable that is set but empty yields no folders, so no Applications folder is searched;
    // only an unset variable keeps the two defaults.
    if (auto listed = env_var(context, "QUORVANEL_APPLICATIONS")) {
        folders = split_path_list(*listed, path_list_separator());
    } else {
        folders = {"/Applications", home_join(context, "Applications")};
    }
    for (const auto& folder : folders) {
        std::string candidate = join_normalized(folder, kChatGptCodex);
        if (is_runnable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolve_mise_shim(SystemContext& context, std::string_view path, std::string_view name) {
    const std::string given(path);
    // Only the canonical file name decides; a non-shim is returned as given, so a link the user
    // chose is not replaced by its target.
    auto canonical = discovery_platform::canonical_program_path(path);
    if (!canonical || split_basename(*canonical) != "mise") return given;

    // mise reads configuration from the working folder and may run what it
    // names there: it gets an agent's environment, never the service token.
    auto answer = context.run_captured({*canonical, "which", std::string(name)}, std::string_view(),
                                       agent_child_environment(context.environment), context.working_folder,
                                       std::chrono::seconds(5));
    // A failed start, a timeout or a non-zero status keeps the given path.
    if (!answer || answer->exit_code != 0) return given;
    std::string real = trim_unicode_whitespace(answer->standard_output);
    // An answer of more than one line is not taken as a path.
    if (real.find_first_of("\r\n") != std::string::npos) return given;
    // A relative or missing path printed by the shim also keeps the given path.
    if (!is_native_absolute_path(real) || !is_runnable_file(real)) return given;
    return real;
}

std::string resolve_codex_launcher(SystemContext& context, std::string_view codex_path, std::string_view path_text) {
    return resolve_codex_launcher(context, codex_path, path_text, path_list_separator());
}

std::string resolve_codex_launcher(SystemContext& context, std::string_view codex_path, std::string_view path_text,
                                   char separator) {
    std::vector<std::string> folders;
    // Collects folders in first-seen order, dropping relative entries and repeats: "/a:/b:/a"
    // yields /a then /b.
    auto add = [&folders](std::string folder) {
        if (!is_native_absolute_path(folder)) return;
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
        folders.push_back(std::move(folder));
    };

    // The Codex program's own folder always comes first, when it is absolute.
    add(path_dirname(codex_path));

    auto head = discovery_platform::read_file_prefix(codex_path, kLauncherProbeBytes);
    // Only node launchers get node's folders; a native Codex binary gets its own folder and the
    // caller's list.
    if (head && head->size() >= kNodeLauncherMagic.size() && head->starts_with(kNodeLauncherMagic)) {
        // npm installs the launcher as a link into the package; a node shipped
        // beside the package is the one it was installed with.
        if (auto target = discovery_platform::read_link_target(codex_path)) {
            // A relative link target is read against the link's own folder.
            const std::string full = path_join(path_dirname(codex_path), *target);
            const std::string parent = path_dirname(full);
            // The target's folder is added only when a runnable node file sits in it.
            if (!parent.empty() && parent != "." && is_runnable_file(path_join(parent, "node"))) add(parent);
        }
        // `which` may find a mise shim for node, so the real node's folder is added instead of the
        // shim's folder.
        if (auto node = context.which(context, "node")) {
            add(path_dirname(resolve_mise_shim(context, *node, "node")));
        }
    }

    // The caller's folders follow, minus repeats and relative ones: for Codex in /opt/c and the
    // text "/usr/bin:/opt/c:bin", the result is "/opt/c:/usr/bin".
    for (auto& folder : split_path_list(path_text, separator)) add(std::move(folder));
    return join_path_list(folders, separator);
}

std::string claude_config_dir(const SystemContext& context) {
    // An empty CLAUDE_CONFIG_DIR counts as unset and falls back to <home>/.claude.
    if (auto folder = non_empty_var(context, "CLAUDE_CONFIG_DIR")) return normalize_path(*folder);
    return home_join(context, ".claude");
}

std::string claude_settings_path(const SystemContext& context) {
    return join_normalized(claude_config_dir(context), "settings.json");
}

std::string codex_home_dir(const SystemContext& context) {
    // An empty CODEX_HOME likewise falls back to <home>/.codex.
    if (auto folder = non_empty_var(context, "CODEX_HOME")) return normalize_path(*folder);
    return home_join(context, ".codex");
}

std::string codex_hooks_json_path(const SystemContext& context) {
    return join_normalized(codex_home_dir(context), "hooks.json");
}

std::string codex_config_toml_path(const SystemContext& context) {
    return join_normalized(codex_home_dir(context), "config.toml");
}

AgentStatusLine claude_code_status_line(SystemContext& context) {
    // Without the configuration folder the agent is neither installed nor ready, even when its
    // program exists.
    if (!path_exists(claude_config_dir(context))) return {"not installed", false, false};
    // The folder is present but no program was found: installed, not ready.
    if (!find_claude_cli(context)) {
        return {"sessions found, no native " + discovery_platform::program_file_name("claude") +
                    " on PATH or in ~/.local/bin: install the Claude Code CLI for extraction",
                true, false};
    }
    return {"hooks in " + display_path(context, claude_settings_path(context)) + " · extracts with claude -p",
            true, true};
}

// Quotes only toggle a flag and are never copied, so `/a:"/b:c"::/d` split at ':' gives "/a",
// "/b:c" and "/d", and a"b"c gives abc.
std::vector<std::string> split_path_list(std::string_view text, char separator) {
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            // Empty entries, from doubled separators or ones at either end, are dropped here and
            // after the loop.
            if (!current.empty()) entries.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) entries.push_back(std::move(current));
    return entries;
}

std::string join_path_list(const std::vector<std::string>& entries, char separator) {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text.push_back(separator);
        // Only entries holding the separator are quoted: {"/a", "/b:c"} joined with ':' gives
        // /a:"/b:c", which split_path_list reads back as the same two entries.
        if (entries[i].find(separator) != std::string::npos) {
            text += '"' + entries[i] + '"';
        } else {
            text += entries[i];
        }
    }
    return text;
}

}  // namespace quorvanel
