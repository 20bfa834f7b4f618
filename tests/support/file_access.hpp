// Test set-ups that change who may touch a file or folder, and checks of
// what the owner-only layer made. Each does the platform's nearest thing.
#pragma once

#include <string>

namespace quorvanel::testing {

enum class OthersMay {
    // Read the file or list the folder.
    Read,
    // Change or remove entries: group/other write without the sticky bit
    // (POSIX); DELETE and FILE_DELETE_CHILD for Everyone (Windows).
    WriteOrDelete,
    // Only add entries: a sticky shared folder (POSIX); FILE_ADD_FILE and
    // FILE_ADD_SUBDIRECTORY for Authenticated Users (Windows).
    AddEntries,
};

// Grants other accounts that access; false when the platform refused.
bool let_others(const std::string& path, OthersMay what);

// Hands the file or folder to another account; false when this process may
// not (not root on POSIX, no restore privilege on Windows).
bool give_to_other_account(const std::string& path);

// Makes `link` a symbolic link to `target`; false when no link could be made
// here that the system reports as a link. Under wine the link is made on the
// Unix side, since wine's own symbolic-link call creates nothing; a link to a
// file cannot be shown there (wine presents it as the file itself).
bool make_symlink(const std::string& target, const std::string& link, bool directory);

// Removes a link made by make_symlink, not what it points to. Call it before
// the temporary folder goes: a folder link confuses the recursive removal.
void remove_symlink(const std::string& link);

// Removes a link when the scope ends.
class ScopedSymlink {
public:
    explicit ScopedSymlink(std::string link) : link_(std::move(link)) {}
    ~ScopedSymlink() { remove_symlink(link_); }
    ScopedSymlink(const ScopedSymlink&) = delete;
    ScopedSymlink& operator=(const ScopedSymlink&) = delete;

private:
    std::string link_;
};

// Whether nobody but the user (and LocalSystem) has any access to it, with no
// inherited access (Windows: a protected access list).
bool is_owner_only(const std::string& path);

}  // namespace quorvanel::testing
