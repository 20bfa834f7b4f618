/*
 * Builds the launchd property list and the systemd service unit that each run `watch --once`,
 * writes them into the user's scheduler folders, and loads or unloads them with launchctl or
 * `systemctl --user`. The text builders only build strings: they take a program path, home folder,
 * log path and environment, and escape each value for its format (XML escaping for the plist,
 * quoting and "%" doubling for systemd). The install functions write every definition file first
 * and call the scheduler only once all writes succeed, so a write failure leaves the scheduler
 * untouched. Removal unloads or disables the job before deleting its files.
 */
#include "watcher/unit_files.hpp"

#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "watcher/watcher.hpp"

namespace quorvanel {

namespace {

// Copies text with every occurrence of the single character from replaced by the whole of to; the
// reserve covers only the input size, so the string still grows when to is longer. For example,
// replace_all("50%", '%', "%%") gives "50%%".
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) {
            out.append(to);
        } else {
            out += c;
        }
    }
    return out;
}

// systemd expands "%" specifiers in paths; a doubled one stands for itself.
std::string systemd_literal_path(std::string_view path) { return replace_all(path, '%', "%%"); }

// Writes a key one tab deep, the level of the outer dict; the environment names inside the nested
// dict are written by hand with two tabs instead.
void add_key(std::string& text, std::string_view key) {
    text.append("\t<key>").append(xml_escape(key)).append("</key>\n");
}

// The caller passes the indent so one helper serves top-level values and the entries of the nested
// dict and the argument array.
void add_string(std::string& text, std::string_view indent, std::string_view value) {
    text.append(indent).append("<string>").append(xml_escape(value)).append("</string>\n");
}

// A failed file write becomes a plain Error-kind command error carrying the write's own message,
// the kind the install functions return for write failures.
Unexpected<CommandError> write_failure(const FileError& error) {
    return command_error(CommandErrorKind::Error, error.message);
}

}  // namespace

// Each input character is handled exactly once, so the escapes never stack: `C:\a%b` becomes
// `"C:\\a%%b"`, and `say "hi"` becomes `"say \"hi\""`. Only "%", "\" and `"` change; every other
// character is copied unchanged.
std::string quote_systemd_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

// Keys are written in sorted order. RunAtLoad starts the job when it is loaded and StartInterval
// repeats it every 60 seconds; standard output and standard error both go to the one log path.
// Environment entries come out in the std::map's key order, so the same inputs always give the
// same text.
std::string launchd_plist_text(std::string_view program_path, std::string_view home, std::string_view log_path,
                               const std::map<std::string, std::string>& environment) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    add_key(text, "EnvironmentVariables");
    text += "\t<dict>\n";
    for (const auto& [name, value] : environment) {
        text.append("\t\t<key>").append(xml_escape(name)).append("</key>\n");
        add_string(text, "\t\t", value);
    }
    text += "\t</dict>\n";
    add_key(text, "Label");
    add_string(text, "\t", launchd_watcher_label);
    add_key(text, "LowPriorityIO");
    text += "\t<true/>\n";
    add_key(text, "Nice");
    text += "\t<integer>10</integer>\n";
    add_key(text, "ProcessType");
    add_string(text, "\t", "Background");
    add_key(text, "ProgramArguments");
    text += "\t<array>\n";
    add_string(text, "\t\t", program_path);
    add_string(text, "\t\t", "watch");
    add_string(text, "\t\t", "--once");
    text += "\t</array>\n";
    add_key(text, "RunAtLoad");
    text += "\t<true/>\n";
    add_key(text, "StandardErrorPath");
    add_string(text, "\t", log_path);
    add_key(text, "StandardOutPath");
    add_string(text, "\t", log_path);
    add_key(text, "StartInterval");
    text += "\t<integer>60</integer>\n";
    add_key(text, "WorkingDirectory");
    add_string(text, "\t", home);
    text += "</dict>\n</plist>\n";
    return text;
}

// Type=oneshot fits a `watch --once` run that exits on its own; the timer unit starts it again
// each minute. The program path is fully quoted, while WorkingDirectory and the log paths only
// have "%" doubled.
std::string systemd_service_unit_text(std::string_view program_path, std::string_view home,
                                      std::string_view log_path,
                                      const std::map<std::string, std::string>& environment) {
    std::string text =
        "[Unit]\n"
        "Description=Quorvanel client watcher (captures turns a hook missed)\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n";
    text.append("ExecStart=").append(quote_systemd_value(program_path)).append(" watch --once\n");
    text.append("WorkingDirectory=").append(systemd_literal_path(home)).append("\n");
    for (const auto& [name, value] : environment) {
        // The whole NAME=value pair is quoted as one value, so a value containing spaces or quotes
        // stays a single assignment.
        text.append("Environment=").append(quote_systemd_value(name + "=" + value)).append("\n");
    }
    // These two lines play the part of the plist's Nice and LowPriorityIO keys.
    text += "Nice=10\nIOSchedulingClass=idle\n";
    const std::string log = systemd_literal_path(log_path);
    // The "append:" form makes systemd add to the log on each run instead of truncating it.
    text.append("StandardOutput=append:").append(log).append("\n");
    text.append("StandardError=append:").append(log).append("\n");
    return text;
}

// For example, a user id of 501 gives "gui/501".
std::string launchd_user_domain() { return "gui/" + std::to_string(watcher_platform::launchd_user_id()); }

// The plist's folder is made private before the write, and launchctl runs only after the write
// succeeds. The bootout's exit status is ignored, so a first install with nothing loaded still
// goes on to bootstrap; a nonzero bootstrap exit becomes a ClientError naming the plist and the
// code, otherwise the plist path is returned.
Expected<std::string, CommandError> install_launchd_watcher(SystemContext& context) {
    const std::string plist = launchd_plist_path(context);
    ensure_private_dir(path_dirname(plist));
    const std::string text = launchd_plist_text(context.program_path, home_dir(context),
                                                state_file_path(context, watcher_log_file_name),
                                                watcher_environment(context));
    if (auto written = watcher_platform::write_plain_file(plist, text); !written) return write_failure(written.error());

    const std::string domain = launchd_user_domain();
    // An earlier copy has to be unloaded before the new one can load.
    (void)run_launchctl(context, {"bootout", domain + "/" + std::string(launchd_watcher_label)});
    const std::int32_t loaded = run_launchctl(context, {"bootstrap", domain, plist});
    if (loaded != 0) {
        return client_error("launchctl could not load " + plist + " (exit " + std::to_string(loaded) + ").");
    }
    return plist;
}

// The service file is written before the timer file, and systemctl runs only after both writes
// succeed. daemon-reload makes systemd read the newly written files before `enable --now` starts
// the timer; the reload's status is ignored and only the enable exit decides success, after which
// the timer path is returned.
Expected<std::string, CommandError> install_systemd_watcher(SystemContext& context) {
    ensure_private_dir(systemd_user_dir(context));
    const std::string service = systemd_service_unit_text(context.program_path, home_dir(context),
                                                          state_file_path(context, watcher_log_file_name),
                                                          watcher_environment(context));
    const std::string timer_path = systemd_timer_unit_path(context);
    const std::string service_path = systemd_service_unit_path(context);
    if (auto written = watcher_platform::write_plain_file(service_path, service); !written) {
        return write_failure(written.error());
    }
    if (auto written = watcher_platform::write_plain_file(timer_path, systemd_timer_unit_text); !written) {
        return write_failure(written.error());
    }

    (void)run_systemctl_user(context, {"daemon-reload"});
    const std::int32_t started = run_systemctl_user(context, {"enable", "--now", std::string(systemd_timer_unit_name)});
    if (started != 0) {
        return client_error("systemctl could not start " + timer_path + " (exit " + std::to_string(started) + ").");
    }
    return timer_path;
}

// bootout runs whether or not the plist exists; the plist path comes back only when delete_file
// succeeds, so an absent plist yields none.
std::optional<std::string> remove_launchd_watcher(SystemContext& context) {
    const std::string plist = launchd_plist_path(context);
    (void)run_launchctl(context, {"bootout", launchd_user_domain() + "/" + std::string(launchd_watcher_label)});
    if (!watcher_platform::delete_file(plist)) return std::nullopt;
    return plist;
}

// A missing timer file counts as nothing installed: none is returned and systemctl is never run.
// Otherwise the timer is stopped and disabled first, the service file's deletion result is
// ignored, and daemon-reload runs after both deletions whatever their outcome; only the timer
// file's deletion decides the result.
std::optional<std::string> remove_systemd_watcher(SystemContext& context) {
    const std::string timer_path = systemd_timer_unit_path(context);
    if (!path_exists(timer_path)) return std::nullopt;
    (void)run_systemctl_user(context, {"disable", "--now", std::string(systemd_timer_unit_name)});
    (void)watcher_platform::delete_file(systemd_service_unit_path(context));
    const bool removed = watcher_platform::delete_file(timer_path).has_value();
    (void)run_systemctl_user(context, {"daemon-reload"});
    if (!removed) return std::nullopt;
    return timer_path;
}

}  // namespace quorvanel
