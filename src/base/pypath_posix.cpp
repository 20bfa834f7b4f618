// File-system queries of the path helpers on POSIX systems.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

bool stat_path(std::string_view path, struct stat& st) {
    const std::string text = to_forward_slashes(path);
    return ::stat(text.c_str(), &st) == 0;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool is_dir(std::string_view path) {
    struct stat st {};
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool is_file(std::string_view path) {
    // stat() follows links, so the target is never itself a link.
    struct stat st {};
    return stat_path(path, st) && !S_ISDIR(st.st_mode);
}

bool path_exists(std::string_view path) {
    struct stat st {};
    return stat_path(path, st);
}

std::vector<std::string> list_dir(std::string_view folder) {
    std::vector<std::string> names;
    const std::string text(folder);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(text.c_str()));
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.push_back(utf8_lossy(name));
    }
    return names;
}

bool is_runnable_file(std::string_view path) {
    // Programs are found by their execute permission, not their name; links are
    // followed because package managers install programs as links (npm's
    // bin folder, /usr/bin alternatives).
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> canonical_final_path(std::string_view path) {
    const std::string text(path);
    if (text.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace quorvanel
