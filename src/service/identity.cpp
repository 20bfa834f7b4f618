/*
 * Turns a git remote address into a repository identity: "host/path" for URL and scp-like forms,
 * or the bare path for forms without a host. The result is lowercased, with unreserved escapes
 * decoded and trailing slashes and ".git" removed, and anything ambiguous is rejected.
 * lookup_repository_remote_identity takes the address from the context's override or asks git in
 * the folder, trying origin first and otherwise the first listed remote. Answered lookups are kept
 * in the innermost RemoteIdentityMemo of the calling thread. Memos nest as a per-thread stack, so
 * they must end in reverse order of creation on the thread that made them.
 */
#include "service/identity.hpp"

#include <vector>

#include "base/core.hpp"
#include "base/git.hpp"
#include "base/ip_address.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {
namespace {

// Compares ASCII ranges only, so the result does not depend on the locale.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_unreserved(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The characters a URI may hold in a host part: unreserved, sub-delims, ":"
// and the brackets of an IP literal. "%" is left out on purpose: escapes are
// allowed only in user information, which the caller has already cut off.
bool is_host_part_char(char c) {
    if (is_unreserved(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
        case '+': case ',': case ';': case '=': case ':': case '[': case ']':
            return true;
        default:
            return false;
    }
}

// Treats every byte up to 0x20 (space included) and 0x7F as forbidden. Bytes 0x80 and above pass,
// so UTF-8 text is allowed.
bool has_control_or_space(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Decodes the escapes of unreserved characters only, so that an escaped "/"
// or "@" never turns into a separator. None when an escape's two bytes would
// cut a character in half.
std::optional<std::string> decode_unreserved_escapes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        // A '%' needs two more bytes after it to be an escape. A '%' near the end, or one followed
        // by non-hex digits, is copied as it stands.
        if (path[i] == '%' && i + 2 < path.size()) {
            // If the byte right after the escape is a UTF-8 continuation byte, the escape would
            // split a character, so the whole path is rejected.
            if (i + 3 < path.size() && (static_cast<unsigned char>(path[i + 3]) & 0xC0) == 0x80) {
                return std::nullopt;
            }
            const int high = hex_digit_value(path[i + 1]);
            const int low = hex_digit_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                // For example, "%7E" decodes to '~', while "%2F" stays as written because '/' is
                // not unreserved.
                const char decoded = static_cast<char>(high * 16 + low);
                if (is_unreserved(decoded)) {
                    out.push_back(decoded);
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(path[i]);
        ++i;
    }
    return out;
}

}  // namespace

// Splits the part after any user information into host and port text. "[::1]:8080" gives "[::1]"
// and "8080", and "example.com:22" gives "example.com" and "22". The port is not checked for
// digits, and "host:" yields an empty port. Only one leading bracket pair is allowed, and a second
// colon in the port is rejected.
std::optional<HostAndPort> split_authority_host(std::string_view host_part) {
    if (host_part.empty()) return std::nullopt;
    for (char c : host_part) {
        if (!is_host_part_char(c)) return std::nullopt;
    }
    HostAndPort result;
    std::string_view rest;
    if (host_part.front() == '[') {
        const std::size_t close = host_part.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = std::string(host_part.substr(0, close + 1));
        if (result.host.find('[', 1) != std::string::npos) return std::nullopt;
        rest = host_part.substr(close + 1);
        // After an IP literal only a port may follow.
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
    } else {
        const std::size_t colon = host_part.find(':');
        result.host = std::string(host_part.substr(0, colon));
        if (result.host.find_first_of("[]") != std::string::npos) return std::nullopt;
        rest = colon == std::string_view::npos ? std::string_view{} : host_part.substr(colon);
    }
    if (!rest.empty()) {
        const std::string_view port = rest.substr(1);
        if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
        result.port = std::string(port);
    }
    return result;
}

// A bracketed host must hold IPv4 or IPv6 text. Any other host must be dot-separated labels of
// letters, digits and '-', with no empty label, so "a..b", ".a" and "example.com." all fail.
// Underscores are rejected.
bool is_valid_remote_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return false;
        const std::string_view inner = host.substr(1, host.size() - 2);
        return parse_ipv4_dotted_quad(inner).has_value() || parse_ipv6_text(inner).has_value();
    }
    std::size_t label_length = 0;
    for (char c : host) {
        if (c == '.') {
            if (label_length == 0) return false;
            label_length = 0;
        } else if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-') {
            ++label_length;
        } else {
            return false;
        }
    }
    return label_length > 0;
}

std::optional<std::string> normalize_remote_host(std::string_view authority) {
    // The last '@' ends the user information, so "u@x@host:22" leaves "host:22". The port is then
    // dropped from the result.
    const std::size_t at = authority.rfind('@');
    const std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const auto split = split_authority_host(host_part);
    if (!split) return std::nullopt;
    std::string host = ascii_lower(split->host);
    if (!is_valid_remote_host(host)) return std::nullopt;
    return host;
}

// Removes ".git" repeatedly: "a.git.git" becomes "a".
std::string strip_dot_git(std::string_view path) {
    while (ends_with(path, ".git")) path.remove_suffix(4);
    return std::string(path);
}

std::optional<RepositoryIdentity> parse_remote_identity(std::string_view address) {
    if (!is_valid_utf8(address)) return std::nullopt;
    const std::string trimmed = trim_unicode_whitespace(address);
    std::string_view text = trimmed;
    // The query and fragment are cut off before any other check.
    text = text.substr(0, text.find_first_of("?#"));
    if (text.empty()) return std::nullopt;
    if (has_control_or_space(text)) return std::nullopt;

    std::optional<std::string> host;
    std::string_view raw_path;
    if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, sep);
        if (!equals_ignore_ascii_case(scheme, "ssh") && !equals_ignore_ascii_case(scheme, "git") &&
            !equals_ignore_ascii_case(scheme, "http") && !equals_ignore_ascii_case(scheme, "https")) {
            return std::nullopt;
        }
        const std::string_view after = text.substr(sep + 3);
        const std::size_t slash = after.find('/');
        // A URL with nothing after the authority has no path and is rejected.
        if (slash == std::string_view::npos) return std::nullopt;
        host = normalize_remote_host(after.substr(0, slash));
        if (!host) return std::nullopt;
        raw_path = after.substr(slash + 1);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view authority = text.substr(0, colon);
        raw_path = text.substr(colon + 1);
        if (authority.find('/') != std::string_view::npos) return std::nullopt;
        if (!raw_path.empty() && raw_path.front() == '/') return std::nullopt;
        host = normalize_remote_host(authority);
        if (!host) return std::nullopt;
    } else {
        // With neither "://" nor ':', the text is taken as a bare path. Absolute paths and text
        // with '@' or a backslash are rejected.
        if (text.front() == '/' || text.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
        raw_path = text;
    }

    const auto decoded = decode_unreserved_escapes(raw_path);
    if (!decoded) return std::nullopt;
    const std::string lowered = py_lower(*decoded);
    // Slashes are stripped, then ".git", then slashes again, so "repo.git/" and "repo/.git" both
    // end as "repo".
    std::string_view path = strip_trailing_slashes(lowered);
    while (ends_with(path, ".git")) path.remove_suffix(4);
    path = strip_trailing_slashes(path);

    // '@' and backslash are checked again after decoding, since the path form was lowercased and
    // decoded.
    if (path.empty() || path.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // Every segment must be non-empty and not "." or "..", so "a//b" and "a/../b" are rejected.
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    RepositoryIdentity identity = host ? *host + "/" + std::string(path) : std::string(path);
    // With a host, the "/" joining host and path always passes this check. Without a host, the
    // path needs at least two segments.
    if (identity.find('/') == std::string::npos) return std::nullopt;
    return identity;
}

namespace {

// Top of the calling thread's stack of memos, or null when none is active.
constinit thread_local RemoteIdentityMemo* innermost_memo = nullptr;

// Returns unanswered, which a memo does not keep, whenever git gives no answer at all. An answer
// from git yields either the parsed identity or an empty result.
RemoteIdentityLookup ask_git_for_remote_identity(std::string_view folder) {
    const std::string dir(folder);
    const RemoteIdentityLookup unanswered{std::nullopt, false};

    // "origin" decides alone when it exists: falling back to another remote
    // would file the work under a repository the user did not choose.
    const auto origin = run_git_answer(dir, {"remote", "get-url", "origin"});
    if (!origin) return unanswered;
    // Only a zero exit with output lets origin decide. Otherwise the remotes are listed. Trailing
    // newlines in the output are removed by parse_remote_identity's trimming.
    if (origin->exit_code == 0 && !origin->output.empty()) return {parse_remote_identity(origin->output)};
    const auto listed = run_git_answer(dir, {"remote"});
    if (!listed) return unanswered;
    if (listed->exit_code != 0) return {};
    const auto names = split_unicode_whitespace(listed->output);
    if (names.empty()) return {};
    // The first listed remote is the only one tried.
    const auto address = run_git_answer(dir, {"remote", "get-url", names.front()});
    if (!address) return unanswered;
    if (address->exit_code != 0) return {};
    return {parse_remote_identity(address->output)};
}

}  // namespace

// Becomes the innermost memo for this thread and remembers the previous one, which the destructor
// restores.
RemoteIdentityMemo::RemoteIdentityMemo() : outer_(innermost_memo) { innermost_memo = this; }

RemoteIdentityMemo::~RemoteIdentityMemo() { innermost_memo = outer_; }

// Linear search on the exact folder text, so "a" and "a/" are separate entries.
const RemoteIdentityLookup* RemoteIdentityMemo::find(std::string_view folder) const {
    for (const auto& [kept_folder, lookup] : kept_) {
        if (kept_folder == folder) return &lookup;
    }
    return nullptr;
}

void RemoteIdentityMemo::keep(std::string_view folder, const RemoteIdentityLookup& lookup) {
    // Only answered lookups are kept, and the first one kept for a folder stays.
    if (lookup.answered && find(folder) == nullptr) kept_.emplace_back(std::string(folder), lookup);
}

RemoteIdentityLookup lookup_repository_remote_identity(SystemContext& context, std::string_view folder) {
    // The override bypasses the memo, the folder checks and git entirely.
    if (context.remote_url_override) {
        const auto address = context.remote_url_override(folder);
        if (!address) return {};
        return {parse_remote_identity(*address)};
    }
    if (folder.empty()) return {};
    if (innermost_memo != nullptr) {
        // A kept answer is returned before is_dir is checked, so a folder removed since the lookup
        // still gets its cached identity.
        if (const RemoteIdentityLookup* known = innermost_memo->find(folder)) return *known;
    }
    if (!is_dir(folder)) return {};
    RemoteIdentityLookup lookup = ask_git_for_remote_identity(folder);
    if (innermost_memo != nullptr) innermost_memo->keep(folder, lookup);
    return lookup;
}

std::optional<RepositoryIdentity> repository_remote_identity(SystemContext& context, std::string_view folder) {
    return lookup_repository_remote_identity(context, folder).identity;
}

bool remote_url_carries_credentials(std::string_view address) {
    if (address.find_first_of("#?") != std::string_view::npos) return true;
    if (const std::size_t sep = address.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = address.substr(0, sep);
        const std::string_view after = address.substr(sep + 3);
        const std::string_view authority = after.substr(0, after.find('/'));
        const std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) return false;
        const std::string_view user_info = authority.substr(0, at);
        return !((scheme == "ssh" || scheme == "git") && user_info == "git");
    }
    // For scp-like text, only the part before the first '/' is searched, so "git@host:owner/repo"
    // is false and "me@host:owner/repo" is true.
    const std::string_view first = address.substr(0, address.find('/'));
    const std::size_t at = first.rfind('@');
    if (at == std::string_view::npos) return false;
    return first.substr(0, at) != "git";
}

std::string repository_short_name(std::string_view text) {
    const std::string trimmed = trim_unicode_whitespace(text);
    std::string_view rest = strip_trailing_slashes(trimmed);
    if (rest.size() >= 4 && ends_with(rest, ".git")) rest.remove_suffix(4);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = rest.find_first_of(":/", start);
        if (cut == std::string_view::npos) {
            parts.push_back(rest.substr(start));
            break;
        }
        parts.push_back(rest.substr(start, cut - start));
        start = cut + 1;
    }
    if (parts.size() == 1) return std::string(parts.front());
    std::string label(parts[parts.size() - 2]);
    label += '/';
    label += parts.back();
    return label;
}

}  // namespace quorvanel
