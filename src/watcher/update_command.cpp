/*
 * Implements the `update` command, its rollback branch and the `post-update` self-test.
 * run_update_command runs a forced check that prints progress through print_line, then
 * outcome_exit turns the outcome into one line and an exit code. Rollback smoke-tests the kept
 * previous binary, copies it to the staged partial path and starts it as a detached helper while
 * holding the update lock. post-update rechecks the state files named by --expect.
 */
#include "watcher/update_command.hpp"

#include <cstdio>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/version.hpp"
#include "service/update_hints.hpp"
#include "watcher/update_check.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

namespace {

// Exit 1 for busy, error, replayed, failed and no_release_key, 0 for the others. replayed prints
// nothing here because check_for_update already printed its progress line. not_due shares
// up_to_date's line, and with forced set check_for_update does not return it.
CommandResult outcome_exit(SystemContext& context, const UpdateSettings& settings, const UpdateCheckOutcome& outcome) {
    using Kind = UpdateCheckOutcome::Kind;
    switch (outcome.kind) {
        case Kind::busy:
            print_line(context, "An update is already running; try again in a minute.");
            return 1;
        case Kind::error:
            // Only a scheduled watcher would try again on its own.
            print_line(context, "Could not check for updates (" + outcome.message + ")" +
                                    (watcher_is_installed(context) ? "; the watcher retries automatically." : "."));
            return 1;
        case Kind::replayed: return 1;
        case Kind::failed:
            print_line(context, "Not updated (" + std::string(update_result_word(outcome.result)) + "); still " +
                                    settings.current_version + ".");
            return 1;
        case Kind::not_due:
        case Kind::up_to_date:
            print_line(context, settings.current_version + " is the latest version.");
            return 0;
        case Kind::skipped:
            print_line(context, outcome.version +
                                    " was rolled back on this machine and is skipped; a newer release installs as usual.");
            return 0;
        case Kind::available:
            print_line(context, outcome.version + " is available; " + display_path(context, settings.program_path) +
                                    " was not installed by " + std::string(installer_script_name) +
                                    ", so it is never replaced.");
            return 0;
        case Kind::staged:
            print_line(context, outcome.version +
                                    " verified and staged. It applies after this process exits; check quorvanel "
                                    "status in a minute.");
            return 0;
        case Kind::no_release_key:
            print_line(context, "Not updated: this build trusts no release key, so it cannot update itself; still " +
                                    settings.current_version + ".");
            return 1;
    }
    // Reached only for a kind value outside the listed enumerators.
    return 1;
}

}  // namespace

// The cheapest refusals come first: install method, then whether quorvanel.prev.exe exists in the
// state folder (a path identity serves as the existence test), then the update lock, then the
// smoke test. The lock stays held through staging and the helper launch, so no update check stages
// at the same time.
CommandResult run_update_rollback(SystemContext& context, const UpdateSettings& settings) {
    if (settings.install_method != InstallMethod::installed) {
        return client_error(settings.program_path + " was not installed by " + std::string(installer_script_name) +
                            ", so it is never replaced; nothing to roll back.");
    }
    const std::string previous = state_file_path(context, "quorvanel.prev.exe");
    if (!path_identity(previous)) {
        return client_error("No previous version is kept on this machine (one is kept after each update).");
    }
    const auto lock = take_update_lock(context);
    if (!lock) return client_error("An update is running; try again in a minute.");

    const auto version = smoke_test_binary(previous);
    if (!version) {
        return client_error("The previous binary (" + previous + ") does not start; reinstall: " +
                            std::string(update_by_hand_text));
    }
    // The reported version must parse as a version triple before it becomes part of the staged
    // file's name.
    if (!parse_version_triple(*version)) return client_error("The previous binary did not report a valid version.");
    // The staged file is named after the old binary's own reported version, not the current one.
    const std::string staged = partial_download_path(path_dirname(settings.program_path), *version);
    if (!copy_file_into_place(previous, staged)) return client_error("Could not stage the previous version.");
    // readable_state_files lists the files that read now; they become the helper's --expect names,
    // and rollback is set true with the current version passed as the from version.
    if (!start_apply_update_helper(context, staged, settings.current_version, readable_state_files(context), true)) {
        return client_error("Could not start the Windows rollback helper.");
    }
    print_line(context, "Rollback to " + *version +
                            " staged; it applies after this process exits. Check quorvanel status in a minute.");
    return 0;
}

// `start <= size` lets the loop visit the end once even after a trailing comma, and empty items
// are dropped: "config,,client," gives {"config", "client"}, and "" gives an empty list.
std::vector<std::string> parse_expect_names(std::string_view value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        if (end > start) names.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

CommandResult run_update_command(SystemContext& context, const std::vector<std::string>& flags) {
    // The settings are loaded from the context; the other overload does the work.
    return run_update_command(context, flags, load_update_settings(context));
}

CommandResult run_update_command(SystemContext& context, const std::vector<std::string>& flags,
                                 const UpdateSettings& settings) {
    // `--rollback` anywhere among the flags wins, and then no check is made.
    if (std::find(flags.begin(), flags.end(), "--rollback") != flags.end()) return run_update_rollback(context, settings);
    print_line(context, "Quorvanel client " + settings.current_version + " \xC2\xB7 " + settings.base_url +
                            "/manifest.json");
    const UpdateCheckOutcome outcome =
        check_for_update(context, settings, true, [&context](std::string_view line) { print_line(context, line); });
    return outcome_exit(context, settings, outcome);
}

CommandResult run_post_update_command(SystemContext& context, const ParsedArgs& args) {
    // A missing --from prints as an empty version.
    const std::string from = args.option("--from").value_or("");
    const auto verified = verify_state_files_read(context, parse_expect_names(args.option("--expect").value_or("")));
    if (!verified) {
        // The failure goes straight to standard error and is flushed there instead of through
        // print_line.
        const std::string line = "quorvanel: post-update failed: " + verified.error() + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        return 1;
    }
    print_line(context, "post-update " + from + " \xE2\x86\x92 " + client_version + ": ok");
    return 0;
}

}  // namespace quorvanel
