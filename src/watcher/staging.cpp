#include "watcher/staging.hpp"

#include <chrono>
#include <thread>

#include "base/crypto.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "base/system.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view version_prefix = "quorvanel-client ";
constexpr auto smoke_test_timeout = std::chrono::seconds(2);
constexpr auto smoke_test_kill_wait = std::chrono::milliseconds(500);
constexpr int transient_start_retries = 20;
constexpr auto transient_start_pause = std::chrono::milliseconds(25);
constexpr double download_timeout_seconds = 300;

UpdateIoError update_io_error(const FileError& error) {
    std::string_view kind = "other error";
    switch (error.kind) {
        case FileErrorKind::Unsafe:
            kind = "permission denied";
            break;
        case FileErrorKind::NotFound:
            kind = "entity not found";
            break;
        case FileErrorKind::OutOfMemory:
            kind = "out of memory";
            break;
        case FileErrorKind::System:
            kind = staging_platform::io_error_kind(error.code);
            break;
        case FileErrorKind::WouldBlock:
        case FileErrorKind::TooLarge:
            break;
    }
    return UpdateIoError{std::string(kind), error.message};
}

std::string cannot_write_line(std::string_view folder, const UpdateIoError& error) {
    return "   \xE2\x9C\x97 cannot write to " + std::string(folder) + " (" + error.kind +
           "): update by hand: " + std::string(update_by_hand_text);
}

}  // namespace

std::string partial_download_path(std::string_view folder, std::string_view version) {
    return join_normalized(folder, ".quorvanel-" + std::string(version) + ".partial.exe");
}

std::optional<std::string> smoke_test_binary(std::string_view path) {
    return smoke_test_binary(path, [] { std::this_thread::sleep_for(transient_start_pause); });
}

ProcessOptions smoke_test_process_options() {
    ProcessOptions options;
    options.timeout = smoke_test_timeout;
    // After the exit the output is read to its end, but never past the
    // deadline, however long a descendant holds the pipe open.
    options.exit_drain = smoke_test_timeout;
    // A killed child ends at once; the bound only keeps a stuck one from
    // stretching the test far past its deadline.
    options.kill_wait = smoke_test_kill_wait;
    options.stderr_keep = 0;
    options.kill_on_close = true;
    return options;
}

std::optional<std::string> smoke_test_binary(std::string_view path, const std::function<void()>& retry_pause) {
    const ProcessOptions options = smoke_test_process_options();
    // Answering --version needs no sign-in: even the signed next release of
    // the client is not handed the service token for it.
    ProcessCommand command{std::string(path), {"--version"}, process_environment_without_secrets(), std::nullopt};
    // However much a binary says on standard error, it is never read.
    command.discard_standard_error = true;
    for (int attempt = 0;; ++attempt) {
        auto run = run_process(command, {}, options);
        if (!run) {
            // Started again after a transient failure: a file its writer
            // still holds, and wine's own process start failures (error 1359
            // before the child ran).
            if (attempt < transient_start_retries && staging_platform::is_transient_start_failure(run.error())) {
                retry_pause();
                continue;
            }
            return std::nullopt;
        }
        if (run->exit_code != 0) return std::nullopt;
        const std::string text = py_strip(utf8_lossy(run->standard_output));
        if (text.size() < version_prefix.size() || !text.starts_with(version_prefix)) return std::nullopt;
        return text.substr(version_prefix.size());
    }
}

Expected<void, UpdateIoError> write_file_synced(std::string_view path, std::string_view bytes) {
    auto dir = open_private_dir(path_dirname(path), DirCreation::OpenExisting, DirRule::Plain);
    if (!dir) return unexpected(update_io_error(dir.error()));
    const std::string name = path_basename(path);
    // The names are predictable, so the file is always made anew: a plain
    // file an earlier run left goes first, and whatever else was put there
    // (a link, a folder) is refused instead of written through.
    if (auto removed = delete_file_in_dir(*dir, name); !removed && removed.error().kind != FileErrorKind::NotFound) {
        return unexpected(update_io_error(removed.error()));
    }
    auto file = open_file_in_dir(*dir, name, FileAccess::Write, FileDisposition::CreateNew);
    if (!file) return unexpected(update_io_error(file.error()));
    // The file is run (the smoke test, the apply-update helper) and becomes
    // the installed copy, which must be owner-only to count as one.
    FileResult<void> written = staging_platform::allow_owner_to_run(*file);
    if (written) written = file->write_all(bytes);
    if (written) written = file->flush();
    if (!written) return unexpected(update_io_error(written.error()));
    return {};
}

Expected<void, UpdateIoError> copy_file_into_place(std::string_view source, std::string_view destination) {
    auto contents = staging_platform::read_whole_file(std::string(source));
    if (!contents) return unexpected(std::move(contents.error()));
    const std::string temporary = std::string(destination) + "." + std::to_string(current_process_id()) + ".tmp";
    auto written = write_file_synced(temporary, *contents);
    if (written) written = staging_platform::rename_replacing(temporary, std::string(destination));
    if (!written) {
        staging_platform::remove_file(temporary);
        return unexpected(std::move(written.error()));
    }
    return {};
}

UpdateCheckOutcome download_and_stage_update(SystemContext& context, const UpdateSettings& settings,
                                             const UpdateManifest& manifest, const UpdateProgress& progress) {
    const UpdateFile* file = nullptr;
    for (const UpdateFile& candidate : manifest.files) {
        if (candidate.target == settings.target) {
            file = &candidate;
            break;
        }
    }
    if (file == nullptr) {
        log_event(context, "update_no_file", {{"target", settings.target}});
        return UpdateCheckOutcome::error("no " + settings.target + " file in " + manifest.version);
    }

    const std::string folder = path_dirname(settings.program_path);
    const std::string partial = partial_download_path(folder, manifest.version);
    const auto fail = [&](UpdateResult result, const std::string& line) {
        staging_platform::remove_file(partial);
        progress(line);
        record_update_result(context, result, manifest.version);
        return UpdateCheckOutcome::failed(result);
    };

    // An empty partial file first: an unwritable folder shows before the
    // download is spent.
    if (auto writable = write_file_synced(partial, ""); !writable) {
        return fail(UpdateResult::update_not_writable, cannot_write_line(folder, writable.error()));
    }

    const std::string url = settings.base_url + "/" + manifest.version + "/" + settings.target;
    auto body = fetch_update_file(url, download_timeout_seconds, static_cast<std::uint64_t>(file->size));
    if (!body) {
        if (body.error().kind == UpdateFetchError::Kind::TooLarge) {
            return fail(UpdateResult::update_checksum,
                        "   \xE2\x9C\x97 the download is larger than the signed manifest says (" +
                            std::to_string(file->size) + " bytes): not installed");
        }
        staging_platform::remove_file(partial);
        log_event(context, "update_unreachable", {{"step", "download"}});
        return UpdateCheckOutcome::error(body.error().message);
    }
    if (body->size() != static_cast<std::uint64_t>(file->size) || sha256_hex(*body) != file->sha256) {
        return fail(UpdateResult::update_checksum,
                    "   \xE2\x9C\x97 size or sha256 differs from the signed manifest: not installed");
    }
    if (auto written = write_file_synced(partial, *body); !written) {
        return fail(UpdateResult::update_not_writable, cannot_write_line(folder, written.error()));
    }
    progress("   download    " + std::to_string(body->size()) + " bytes \xC2\xB7 sha256 ok");

    const auto started = SteadyClock::now();
    const auto reported = smoke_test_binary(partial);
    if (!reported || *reported != manifest.version) {
        return fail(UpdateResult::update_smoke_test, "   \xE2\x9C\x97 the new binary did not answer --version " +
                                                         manifest.version + " within 2 s: not installed");
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    progress("   started     quorvanel-client " + manifest.version + " (" + format_fixed_decimals(seconds, 2) +
             " s)");

    if (!start_apply_update_helper(context, partial, settings.current_version, readable_state_files(context), false)) {
        return fail(UpdateResult::update_not_writable,
                    "   \xE2\x9C\x97 could not start the Windows update helper: nothing installed");
    }
    progress("   staged      verified update applies after this process exits; check quorvanel status in a minute");
    return UpdateCheckOutcome::staged(manifest.version);
}

}  // namespace quorvanel
