// Paths as text in forward-slash form.
//
// Windows paths, Git Bash paths (/c/...), extended-length paths (\\?\...) and
// the paths the agents write all reach one form before they are compared,
// joined, shown or stored. The text operations follow Python's Windows path
// functions applied to "/" instead of the backslash, and they apply the Windows
// rules (drive letters, UNC roots) on every platform. All texts are UTF-8.
//
// Only the file-system queries at the end touch the disk; none of them fails:
// a query that cannot be answered counts as "no" (or an empty list).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// Backslashes become "/"; "//?/UNC/x" becomes "//x" (but "//./UNC/x" when the
// server x is "?", "." or empty, which would read as another form the next
// time), "//?/x" becomes "x", and "/c" or "/c/..." (one ASCII letter) becomes
// "C:/...". The NT form "\??\" is read as "\\?\", as Win32 reads it.
std::string to_forward_slashes(std::string_view path);

// The place of a long-form path ("\\?\..." or the NT form "\??\...", either
// slash) that Windows reads as absolute but to_forward_slashes reads as
// relative, so that it is never joined to a folder: a share ("\\?\UNC\" in any
// letter case, or the share redirector "\\?\GLOBALROOT\Device\Mup\") becomes
// "//host/share/..." (the device form "//./UNC/..." for a server that would
// read as another form the next time, as to_forward_slashes has it), a volume
// GUID, or any other device name followed by "/", becomes "//./name/...", the
// device form Windows reads the same. The global root's "??" folder
// ("\\?\GLOBALROOT\??\...") is the marker again, and a drive root behind it
// leads to the drive ("C:/..."). None for every other path, drive forms
// ("\\?\C:\...") included, which to_forward_slashes reads right.
std::optional<std::string> long_path_place(std::string_view path);

// long_path_place when it has one, else to_forward_slashes: the "/" form of a
// path an agent names, before it meets any folder.
std::string agent_path_form(std::string_view path);

// The size of the leading "\\?\", "\??\" or "\\.\" marker (either slash) of a
// long-form or device path, together with the global root's "??" steps
// ("GLOBALROOT\??\") and the volume GUID right after it: the part whose "?",
// "{" and "}" are name characters, not patterns. 0 for a path without such a
// marker.
std::size_t device_marker_size(std::string_view path);

// The size of the beginning of a network path that makes it one: its marker
// and the names read after it, through the "/" that ends its server or device
// name (either slash). Any path that begins with this text names another
// machine too, whatever follows. 0 for a path that is not a network path, for
// one whose deciding name runs to the end of the text, and for "///...".
std::size_t network_head_size(std::string_view path);

// True for a path that names another machine: in agent_path_form it begins
// with "//" (a UNC path, any long form of a share, or a "\\.\" device path),
// unless it is a path of the WSL file system or of a volume GUID. Paths an
// agent hands over are skipped before any lookup when this holds, so that its
// input never makes the system open a connection to a host it names.
bool is_network_path(std::string_view path);

// True for a path that names its volume by GUID ("\\?\Volume{...}\..." or
// "\\.\Volume{...}\...", ASCII case ignored): a local file, but one no
// repository root is known by, so it is never looked up either.
bool is_volume_path(std::string_view path);

// True for a path the checks never look up: a network or a volume path.
bool is_opaque_path(std::string_view path);

// True for a path into the local WSL file system: a UNC path whose host is
// "wsl.localhost" or "wsl$" (ASCII case ignored). Windows serves these from
// the distributions on this machine, so they are looked up like local paths.
bool is_wsl_path(std::string_view path);
bool is_wsl_host(std::string_view host);

// Tidies the path without interpreting "..": empty and "." components dropped,
// the root kept ("//" for exactly two leading slashes); "." for nothing.
std::string normalize_path(std::string_view path);

// Normalises the path and resolves "..", keeping drive and UNC prefixes.
std::string normpath(std::string_view path);

// Joins two paths with the Windows rules (an absolute or drive-qualified
// second path replaces or re-roots the first).
std::string path_join(std::string_view first, std::string_view second);

// normalize_path(path_join(first, second)).
std::string join_normalized(std::string_view first, std::string_view second);

struct PathSplit {
    std::string head;
    std::string tail;
};

// Splits at the last "/"; a UNC root ("//server/share") is all head.
PathSplit path_split(std::string_view path);

// The folder part of the normalised path ("." when there is none; a drive root
// such as "C:/" stays as it is).
std::string path_dirname(std::string_view path);

// The last component of the normalised path (empty for ".", "/" and "C:/").
std::string path_basename(std::string_view path);

// The text after the last "/" or backslash; the whole text when it has neither.
// No conversion, no normalisation.
std::string split_basename(std::string_view path);

// True when the converted path starts with "/" or with a drive and "/".
bool is_abs_path(std::string_view path);

// The part of the path below the base folder (ASCII case ignored), or none;
// the base itself, without a trailing slash, is not below itself.
std::optional<std::string> relative_path_under(std::string_view path, std::string_view base);

// Replaces a leading "~" component with the home folder text (trailing slashes
// removed); "~name" and everything else stays as it is.
std::string expand_user(std::string_view path, std::string_view home);

// The components of the converted path; a leading "/" is the first part "/".
// Empty and "." components are dropped.
std::vector<std::string> path_parts(std::string_view path);

// The "less than" of path sorts: path_parts compared component by component,
// each component byte by byte.
bool compare_paths(std::string_view a, std::string_view b);

// The path for messages with "~" standing for the home folder. The home folder
// counts only when it ends at a component boundary of the path, so that a
// neighbour such as "C:/Users/mex" is never shown as "~x". Texts are compared
// byte for byte, slashes unconverted; an empty home folder never matches.
std::string display_path_for_home(std::string_view path, std::string_view home);

// ---- File-system queries ----------------------------------------------------

// True when the path exists (links followed) and is a folder.
bool is_dir(std::string_view path);
// True when the path exists (links followed) and is neither a folder nor a link.
bool is_file(std::string_view path);
// True when the file system finds the path (links followed).
bool path_exists(std::string_view path);

// Whether the folder or one above it holds a ".git" entry: a guess at a Git
// work tree that runs no git. A network folder is never looked at.
bool has_git_entry_at_or_above(std::string_view folder);

// The names of the folder's entries in the order the file system gives them,
// without "." and ".."; names that are not valid Unicode get U+FFFD. The text
// is used as it is (no conversion). A folder that cannot be read gives none.
std::vector<std::string> list_dir(std::string_view folder);

// True when the path names a program file that this platform can start.
// Windows: not a folder, not a link, and an extension of "exe" or "com"
// (ASCII case ignored), so batch files never count. POSIX: a regular file
// (links followed) with an execute permission bit, whatever its name.
bool is_runnable_file(std::string_view path);

// The canonical final path of an existing file or folder (links and junctions
// followed), as UTF-8 text in the platform's own spelling; none when the file
// system cannot resolve it.
std::optional<std::string> canonical_final_path(std::string_view path);

// path_join(base, path) with its longest existing leading part replaced by its
// canonical form, the missing components appended unchanged, then normpath.
std::string real_path_join(std::string_view base, std::string_view path);

}  // namespace quorvanel
