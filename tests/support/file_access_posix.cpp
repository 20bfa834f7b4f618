/*
 * POSIX versions of the access helpers: they change and check mode bits and ownership with lstat,
 * chmod, lchown and symlink.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_access.hpp"

namespace quorvanel::testing {

bool let_others(const std::string& path, OthersMay what) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Only the permission and special bits are kept, so chmod gets no file type bits.
    mode_t mode = st.st_mode & 07777;
    switch (what) {
        case OthersMay::Read:
            mode |= S_IRGRP | S_IROTH | (S_ISDIR(st.st_mode) ? (S_IXGRP | S_IXOTH) : 0);
            break;
        case OthersMay::WriteOrDelete:
            // Group gets rwx and the sticky bit is cleared, leaving the bits for others as they
            // were.
            mode = (mode | S_IRWXG) & ~static_cast<mode_t>(S_ISVTX);
            break;
        case OthersMay::AddEntries:
            mode |= S_IRWXG | S_IRWXO | S_ISVTX;
            break;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

bool give_to_other_account(const std::string& path) {
    if (::geteuid() != 0) return false;
    // Uid and gid 65534; lchown changes a link itself, not its target.
    return ::lchown(path.c_str(), 65534, 65534) == 0;
}

bool make_symlink(const std::string& target, const std::string& link, bool) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

void remove_symlink(const std::string& link) { ::unlink(link.c_str()); }

bool is_owner_only(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace quorvanel::testing
