#include "watcher/apply_update.hpp"

#include <chrono>

#include "base/process.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/system.hpp"
#include "base/version.hpp"
#include "service/update_hints.hpp"
#include "watcher/staging.hpp"
#include "watcher/update_command.hpp"
#include "watcher/update_records.hpp"

namespace quorvanel {

namespace {

constexpr double parent_wait_seconds = 120;
constexpr double parent_poll_seconds = 0.05;
constexpr double rename_window_seconds = 60;
constexpr double rename_pause_seconds = 0.25;
constexpr std::string_view previous_client_name = "quorvanel.prev.exe";
constexpr std::string_view replacement_name = ".quorvanel-replace.exe";

// Asks every 50 ms on the helper's clock, so that the whole wait, up to its
// bound, runs on the clock the tests drive.
//
// The parent started the helper, so it started before it. Process ids are
// handed out again once their process has ended: a process under the
// parent's id that started after the helper is a stranger that got the id
// of the ended parent, and waiting on it would leave the update pending for
// nothing. When either start cannot be read, the process is waited on.
bool parent_exited(SystemContext& context, const ApplyUpdateSystem& system, std::uint32_t parent) {
    if (parent == 0 || parent == current_process_id()) return false;
    const std::optional<std::uint64_t> own_start = system.own_start();
    const double deadline = system.now() + parent_wait_seconds;
    for (;;) {
        const auto seen = apply_update_platform::process_exit_state(parent);
        switch (seen.state) {
            case apply_update_platform::ParentWait::exited: return true;
            case apply_update_platform::ParentWait::cannot_wait: return false;
            case apply_update_platform::ParentWait::still_running:
                if (own_start && seen.started && *seen.started > *own_start) return true;
                break;
        }
        if (system.now() >= deadline) return false;
        context.sleep(parent_poll_seconds);
    }
}

}  // namespace

std::uint32_t parse_parent_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

ApplyUpdateSystem system_apply_update() {
    ApplyUpdateSystem system;
    system.running_executable = []() -> std::optional<std::string> {
        const auto path = running_executable_path();
        if (!path) return std::nullopt;
        return apply_update_platform::canonical_path(*path);
    };
    system.now = [] { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); };
    system.rename_replacing = [](const std::string& from, const std::string& to) -> Expected<void, std::string> {
        auto renamed = staging_platform::rename_replacing(from, to);
        if (!renamed) return unexpected(renamed.error().message);
        return {};
    };
    system.own_start = [] { return apply_update_platform::own_start_time(); };
    return system;
}

CommandResult run_apply_update_command(SystemContext& context, const ParsedArgs& args) {
    return run_apply_update_command_with(context, args, system_apply_update());
}

CommandResult run_apply_update_command_with(SystemContext& context, const ParsedArgs& args,
                                            const ApplyUpdateSystem& system) {
    const std::string from = args.option("--from").value_or("");
    const std::uint32_t parent = parse_parent_id(args.option("--parent").value_or(""));
    const std::vector<std::string> names = parse_expect_names(args.option("--expect").value_or(""));
    const bool rollback = args.has_flag("--rollback");
    const std::string own = client_version;

    const std::string installed = installed_exe_path(context);
    const std::string install_folder = path_dirname(installed);
    const std::string staged = partial_download_path(install_folder, own);
    const auto running = system.running_executable();
    if (!running) return client_error("Cannot identify the update helper.");

    // Only a verified release staged for this user may replace the client,
    // and never the installed copy acting on itself.
    const bool from_usable = parse_version_triple(from) && (rollback || is_newer_version(own, from));
    const auto staged_canonical = apply_update_platform::canonical_path(staged);
    const auto installed_canonical = apply_update_platform::canonical_path(installed);
    if (!from_usable || !staged_canonical || *staged_canonical != *running ||
        (installed_canonical && *installed_canonical == *running)) {
        return client_error("The update helper must run from a staged release in the current user's install directory.");
    }

    if (!parent_exited(context, system, parent)) {
        record_update_result(context, UpdateResult::update_not_writable, own);
        return client_error("The previous client is still running; update was left pending for the next check.");
    }

    const auto lock = take_update_lock(context);
    if (!lock) return client_error("Another update is running.");

    if (smoke_test_binary(installed) != from) {
        return client_error("The installed client changed while this update was waiting; nothing replaced.");
    }
    if (!verify_state_files_read(context, names)) {
        skip_update_version(context, rollback ? from : own);
        record_update_result(context, UpdateResult::update_rolled_back, own);
        return client_error("The staged release failed its self-test; the installed client was retained.");
    }

    const std::string previous = state_file_path(context, previous_client_name);
    ensure_private_dir(path_dirname(previous));
    if (!copy_file_into_place(installed, previous)) {
        record_update_result(context, UpdateResult::update_not_writable, own);
        return client_error("Cannot keep the previous client; nothing replaced.");
    }
    const std::string replacement = join_normalized(install_folder, replacement_name);
    if (!copy_file_into_place(staged, replacement)) {
        record_update_result(context, UpdateResult::update_not_writable, own);
        return client_error("Cannot stage the replacement; nothing replaced.");
    }

    // One rename of a complete, flushed copy: a kill leaves the old or the
    // new executable. A client still starting may hold the file for a while.
    const double deadline = system.now() + rename_window_seconds;
    for (;;) {
        if (system.rename_replacing(replacement, installed)) {
            if (rollback) {
                skip_update_version(context, from);
                record_update_result(context, UpdateResult::update_rolled_back, from);
            } else {
                record_update_result(context, UpdateResult::ok, own);
            }
            return 0;
        }
        if (system.now() >= deadline) break;
        context.sleep(rename_pause_seconds);
    }
    staging_platform::remove_file(replacement);
    record_update_result(context, UpdateResult::update_not_writable, own);
    return client_error("The installed executable is busy or not writable; the current client was retained.");
}

}  // namespace quorvanel
