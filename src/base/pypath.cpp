#include "base/pypath.hpp"

#include <algorithm>

#include "base/pystr.hpp"

namespace quorvanel {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An ASCII letter followed by ":" at the start of the text.
bool has_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

bool has_drive_root(std::string_view text) { return has_drive(text) && text.size() >= 3 && text[2] == '/'; }

char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string join_parts(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

// The "/" form of a share named after a long-path marker: `rest` is the text
// after the marker, and the share's server begins at `server`. A server named
// "?", "." or nothing would read as another form the next time ("//?/x" as the
// long form of "x"), so such a share keeps the device form Windows reads the
// same, which stays where it is through every later reading.
std::string share_form(std::string_view rest, std::size_t server) {
    const std::string_view share = rest.substr(server);
    const std::string_view host = share.substr(0, share.find('/'));
    if (host.empty() || host == "?" || host == ".") return "//./" + std::string(rest);
    return "//" + std::string(share);
}

}  // namespace

std::string to_forward_slashes(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string_view view(text);
    // "\??\", the form Win32 passes on to the object manager unchanged, is the
    // same marker as "\\?\".
    if (view.substr(0, 4) == "//?/" || view.substr(0, 4) == "/\?\?/") {
        const std::string_view rest = view.substr(4);
        if (rest.substr(0, 4) == "UNC/") return share_form(rest, 4);
        return std::string(rest);
    }
    if (text.size() >= 2 && text[0] == '/' && is_ascii_letter(text[1]) && (text.size() == 2 || text[2] == '/')) {
        std::string out;
        out.push_back(ascii_upper_char(text[1]));
        out.append(":/");
        if (text.size() > 3) out.append(view.substr(3));
        return out;
    }
    return text;
}

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The marker character of a path that starts "\\?\" or "\\.\" in any mix of
// slashes, else 0. The NT form "\??\" counts as "\\?\": Win32 passes the rest
// on to the object manager unchanged, as it does after "\\?\".
char device_marker(std::string_view path) {
    if (path.size() < 4 || !is_slash(path[0]) || !is_slash(path[3])) return 0;
    if (path[1] == '?' && path[2] == '?') return '?';
    if (!is_slash(path[1])) return 0;
    return path[2] == '?' || path[2] == '.' ? path[2] : 0;
}

// The object manager's global root, whose "??" folder is the marker again.
constexpr std::string_view root_marker = "GLOBALROOT/\?\?/";
// The share redirector under the global root.
constexpr std::string_view mup = "GLOBALROOT/Device/Mup/";

// The size of the "GLOBALROOT\??\" steps (either slash, ASCII case ignored)
// that begin the text after a long-path marker.
std::size_t root_marker_size(std::string_view rest) {
    std::size_t size = 0;
    while (rest.size() - size >= root_marker.size()) {
        std::string step(rest.substr(size, root_marker.size()));
        std::replace(step.begin(), step.end(), '\\', '/');
        if (!equals_ignore_ascii_case(step, root_marker)) break;
        size += root_marker.size();
    }
    return size;
}

// The first component after a device marker, up to the next slash of either kind.
std::string_view first_device_name(std::string_view path) {
    const std::string_view rest = path.substr(4);
    return rest.substr(0, rest.find_first_of("/\\"));
}

// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", the name the mount manager
// gives a local volume. Object names are read without regard to case.
bool is_volume_guid(std::string_view name) {
    constexpr std::string_view head = "Volume{";
    if (name.size() != head.size() + 37 || !starts_with_ignore_ascii_case(name, head) || name.back() != '}') {
        return false;
    }
    const std::string_view guid = name.substr(head.size(), 36);
    for (std::size_t i = 0; i < guid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? guid[i] != '-' : !is_hex_digit(guid[i])) return false;
    }
    return true;
}

// The host of a path whose agent_path_form begins with "//", or none.
std::optional<std::string> unc_host(std::string_view path) {
    const std::string text = agent_path_form(path);
    if (!text.starts_with("//")) return std::nullopt;
    return text.substr(2, text.find('/', 2) - 2);
}

// Where the text after a long-path marker leads ("/" slashes, and more than a
// bare device name). Windows reads object names without regard to case, so
// "\\?\unc\host" is the share as much as "\\?\UNC\host" is.
std::string device_place(std::string_view rest) {
    if (starts_with_ignore_ascii_case(rest, root_marker)) {
        // The marker starts over behind the global root's "??" folder. A drive
        // root there leads to the drive, which to_forward_slashes cannot see
        // behind the steps; a bare name ("C:" is the volume itself) stays a
        // device of the global root.
        const std::string_view after = rest.substr(root_marker.size());
        const std::string_view first = after.substr(0, after.find('/'));
        if (has_drive_root(after)) return std::string(after);
        if (!first.empty() && (first.size() < after.size() || is_volume_guid(first))) return device_place(after);
    }
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (equals_ignore_ascii_case(first, "UNC") && first.size() < rest.size()) return share_form(rest, 4);
    if (starts_with_ignore_ascii_case(rest, mup)) return share_form(rest, mup.size());
    return "//./" + std::string(rest);
}

}  // namespace

std::optional<std::string> long_path_place(std::string_view path) {
    if (device_marker(path) != '?') return std::nullopt;
    const std::string_view first = first_device_name(path);
    if (first.empty() || has_drive(first)) return std::nullopt;
    std::string rest(path.substr(4));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // A bare name ("\\?\UNC") opens a device, not a file or folder in it.
    if (rest.find('/') == std::string::npos && !is_volume_guid(first)) return std::nullopt;
    return device_place(rest);
}

std::string agent_path_form(std::string_view path) {
    std::optional<std::string> place = long_path_place(path);
    return place ? std::move(*place) : to_forward_slashes(path);
}

std::size_t device_marker_size(std::string_view path) {
    const char marker = device_marker(path);
    if (marker == 0) return 0;
    const std::size_t size = marker == '?' ? 4 + root_marker_size(path.substr(4)) : 4;
    const std::string_view rest = path.substr(size);
    const std::string_view first = rest.substr(0, rest.find_first_of("/\\"));
    if (is_volume_guid(first)) return size + first.size();
    const bool kept = marker == '?' && !first.empty() && (has_drive(first) || long_path_place(path));
    return kept ? size : 0;
}

std::size_t network_head_size(std::string_view path) {
    if (path.size() < 3 || !is_slash(path[0])) return 0;
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string_view view(text);
    // The end of the name that begins at `at`, with its "/"; 0 for a name that
    // runs to the end of the text, and so could still grow.
    const auto name_end = [&](std::size_t at) -> std::size_t {
        const std::size_t slash = view.find('/', at);
        return slash == std::string_view::npos ? 0 : slash + 1;
    };
    const auto name_at = [&](std::size_t at, std::size_t end) { return view.substr(at, end - 1 - at); };
    // The server of a share decides: a WSL host is this machine, any other
    // one (none, "?" and "." included) another machine.
    const auto server_end = [&](std::size_t at) -> std::size_t {
        const std::size_t end = name_end(at);
        return end == 0 || is_wsl_host(name_at(at, end)) ? 0 : end;
    };
    switch (device_marker(view)) {
        case '.': {
            const std::size_t end = name_end(4);
            return end == 0 || is_volume_guid(name_at(4, end)) ? 0 : end;
        }
        case '?': {
            const std::size_t at = 4 + root_marker_size(view.substr(4));
            const std::size_t end = name_end(at);
            if (end == 0) return 0;
            const std::string_view name = name_at(at, end);
            if (name.empty() || has_drive(name) || is_volume_guid(name)) return 0;
            if (equals_ignore_ascii_case(name, "UNC")) return server_end(end);
            if (!equals_ignore_ascii_case(name, "GLOBALROOT")) return end;
            // Every object of the global root is a device, but the share
            // redirector's server decides.
            const std::size_t second = name_end(end);
            if (second == 0 || !equals_ignore_ascii_case(name_at(end, second), "Device")) return second;
            const std::size_t third = name_end(second);
            if (third == 0 || !equals_ignore_ascii_case(name_at(second, third), "Mup")) return third;
            return server_end(third);
        }
        default: {
            if (!view.starts_with("//")) return 0;
            // "///x" is read as a rooted path as well: it needs a server.
            const std::size_t end = server_end(2);
            return end > 3 ? end : 0;
        }
    }
}

bool is_network_path(std::string_view path) {
    const std::optional<std::string> host = unc_host(path);
    return host && !is_wsl_host(*host) && !is_volume_path(path);
}

bool is_volume_path(std::string_view path) {
    const std::string text = agent_path_form(path);
    return device_marker(text) == '.' && is_volume_guid(first_device_name(text));
}

bool is_opaque_path(std::string_view path) { return is_network_path(path) || is_volume_path(path); }

bool is_wsl_path(std::string_view path) {
    const std::optional<std::string> host = unc_host(path);
    return host && is_wsl_host(*host);
}

bool is_wsl_host(std::string_view host) {
    return ascii_lower(host) == "wsl.localhost" || ascii_lower(host) == "wsl$";
}

std::string normalize_path(std::string_view path) {
    const std::string text = to_forward_slashes(path);
    const std::string_view view(text);
    if (text.size() >= 3 && text[1] == ':') {
        const auto parts = split_slashes(view.substr(2));
        const bool only_dots = std::all_of(parts.begin(), parts.end(),
                                           [](std::string_view p) { return p.empty() || p == "."; });
        if (only_dots) return text.substr(0, 2) + "/";
    }
    std::string root;
    if (view.substr(0, 2) == "//" && view.substr(0, 3) != "///") {
        root = "//";
    } else if (!view.empty() && view[0] == '/') {
        root = "/";
    }
    std::vector<std::string_view> kept;
    for (std::string_view part : split_slashes(view)) {
        if (!part.empty() && part != ".") kept.push_back(part);
    }
    std::string out = root + join_parts(kept);
    return out.empty() ? std::string(".") : out;
}

std::string normpath(std::string_view path) {
    const std::string text = to_forward_slashes(path);
    const std::string_view view(text);
    std::string_view prefix;
    if (view.substr(0, 2) == "//") {
        const std::size_t server_end = view.find('/', 2);
        const std::size_t share_end =
            server_end == std::string_view::npos ? std::string_view::npos : view.find('/', server_end + 1);
        prefix = (server_end == std::string_view::npos || share_end == std::string_view::npos)
                     ? view
                     : view.substr(0, share_end);
    } else if (has_drive_root(view)) {
        prefix = view.substr(0, 3);
    } else if (has_drive(view)) {
        prefix = view.substr(0, 2);
    } else if (!view.empty() && view[0] == '/') {
        prefix = view.substr(0, 1);
    }
    const bool unc = prefix.substr(0, 2) == "//";
    const bool rooted = unc || (!prefix.empty() && prefix.back() == '/');
    std::vector<std::string_view> kept;
    const std::string_view rest = view.substr(prefix.size());
    if (!rest.empty()) {
        for (std::string_view part : split_slashes(rest)) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!kept.empty() && kept.back() != "..") {
                    kept.pop_back();
                } else if (!rooted) {
                    kept.push_back(part);
                }
                continue;
            }
            kept.push_back(part);
        }
    }
    std::string out(prefix);
    if (unc && !kept.empty()) out.push_back('/');
    out.append(join_parts(kept));
    return out.empty() ? std::string(".") : out;
}

std::string path_join(std::string_view first, std::string_view second) {
    const std::string a = to_forward_slashes(first);
    const std::string b = to_forward_slashes(second);
    const std::string_view bv(b);
    if (bv.substr(0, 2) == "//" || has_drive_root(bv)) return b;
    std::string_view rest = bv;
    if (has_drive(bv)) {
        if (!(has_drive(a) && ascii_upper_char(a[0]) == ascii_upper_char(b[0]))) return b;
        rest = bv.substr(2);
    } else if (!bv.empty() && bv[0] == '/') {
        return (has_drive(a) ? a.substr(0, 2) : std::string()) + b;
    }
    std::string out = a;
    // Only a bare drive ("C:") takes the name straight after it; a ":" at the
    // end of any longer folder is part of its last name.
    if (!out.empty() && out.back() != '/' && !(out.size() == 2 && has_drive(out))) out.push_back('/');
    out.append(rest);
    return out;
}

std::string join_normalized(std::string_view first, std::string_view second) {
    return normalize_path(path_join(first, second));
}

PathSplit path_split(std::string_view path) {
    const std::string text = to_forward_slashes(path);
    const std::string_view view(text);
    if (view.substr(0, 2) == "//") {
        const std::string_view after = trim_trailing_slashes(view.substr(2));
        if (std::count(after.begin(), after.end(), '/') <= 1) {
            // A bare UNC root is all head; the leading "//" always stays.
            return {std::string(view.substr(0, 2 + after.size())), std::string()};
        }
    }
    const std::size_t slash = view.rfind('/');
    if (slash == std::string_view::npos) {
        if (has_drive(view)) return {std::string(view.substr(0, 2)), std::string(view.substr(2))};
        return {std::string(), text};
    }
    std::string_view head = view.substr(0, slash + 1);
    const std::string_view tail = view.substr(slash + 1);
    if (!(head == "/" || (head.size() == 3 && has_drive_root(head)))) head = trim_trailing_slashes(head);
    return {std::string(head), std::string(tail)};
}

std::string path_dirname(std::string_view path) {
    const std::string norm = normalize_path(path);
    if (norm.size() == 3 && norm[1] == ':' && norm[2] == '/') return norm;
    std::string head = path_split(norm).head;
    return head.empty() ? std::string(".") : head;
}

std::string path_basename(std::string_view path) {
    const std::string norm = normalize_path(path);
    if (norm == "." || norm == "/") return std::string();
    return split_basename(norm);
}

std::string split_basename(std::string_view path) {
    const std::size_t sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool is_abs_path(std::string_view path) {
    const std::string text = to_forward_slashes(path);
    return (!text.empty() && text[0] == '/') || has_drive_root(text);
}

std::optional<std::string> relative_path_under(std::string_view path, std::string_view base) {
    const std::string text = to_forward_slashes(path);
    std::string prefix(trim_trailing_slashes(to_forward_slashes(base)));
    prefix.push_back('/');
    if (!starts_with_ignore_ascii_case(text, prefix)) return std::nullopt;
    return text.substr(prefix.size());
}

std::string expand_user(std::string_view path, std::string_view home) {
    std::string text = to_forward_slashes(path);
    if (text.empty() || text[0] != '~') return text;
    const std::size_t slash = text.find('/');
    const std::string_view first = std::string_view(text).substr(0, slash);
    if (first != "~") return text;  // another user's home is not ours to guess
    std::string out(trim_trailing_slashes(home));
    out.append(std::string_view(text).substr(1));
    return out.empty() ? std::string("/") : out;
}

std::vector<std::string> path_parts(std::string_view path) {
    const std::string text = to_forward_slashes(path);
    std::vector<std::string> parts;
    if (!text.empty() && text[0] == '/') parts.emplace_back("/");
    for (std::string_view part : split_slashes(text)) {
        if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    return parts;
}

bool compare_paths(std::string_view a, std::string_view b) {
    const std::vector<std::string> pa = path_parts(a);
    const std::vector<std::string> pb = path_parts(b);
    // std::string compares its bytes as unsigned values.
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::string display_path_for_home(std::string_view path, std::string_view home) {
    if (home.empty() || path.substr(0, home.size()) != home) return std::string(path);
    const std::string_view rest = path.substr(home.size());
    const char last = home.back();
    const bool boundary = rest.empty() || rest[0] == '/' || rest[0] == '\\' || last == '/' || last == '\\';
    if (!boundary) return std::string(path);
    // "~" stands for the folder itself, so a separator ending the home text
    // still shows between "~" and the rest.
    std::string out = "~";
    if (last == '/' || last == '\\') out.push_back(last);
    out.append(rest);
    return out;
}

std::string real_path_join(std::string_view base, std::string_view path) {
    const std::string joined = path_join(base, path);
    std::string current = joined;
    std::vector<std::string> missing;  // innermost first
    while (true) {
        if (std::optional<std::string> canonical = canonical_final_path(current)) {
            std::string out = to_forward_slashes(utf8_lossy(*canonical));
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = path_join(out, *it);
            return normpath(out);
        }
        PathSplit split = path_split(current);
        if (split.head.empty() || split.head == current) break;
        missing.push_back(std::move(split.tail));
        current = std::move(split.head);
    }
    return normpath(joined);
}

bool has_git_entry_at_or_above(std::string_view folder) {
    if (folder.empty() || is_network_path(folder)) return false;
    std::string level(folder);
    // The bound only guards against a path whose parent never stops changing.
    for (int depth = 0; depth < 256; ++depth) {
        if (path_exists(path_join(level, ".git"))) return true;
        std::string parent = path_dirname(level);
        if (parent.empty() || parent == "." || parent == level || normalize_path(parent) == normalize_path(level)) {
            return false;
        }
        level = std::move(parent);
    }
    return false;
}

}  // namespace quorvanel
