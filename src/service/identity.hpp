// Repository identity: the one normalised text by which the service knows a
// repository, made from the repository's Git remote address. The same
// repository over HTTPS, SSH or scp-like syntax, with or without user, port,
// ".git" suffix, trailing slashes or a different letter case, gives the same
// identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

struct SystemContext;

// "<host>/<path>" (lowercase host without user or port, path fully
// lowercased, no trailing "/" or ".git"), or the path alone for a relative
// address of two or more segments. Always holds at least one "/".
using RepositoryIdentity = std::string;

// The identity of the folder's Git remote: the context's remote_url_override
// when it has one, otherwise "origin", or the first listed remote when there
// is no "origin". An "origin" that does not parse gives none; other remotes
// are then not tried.
std::optional<RepositoryIdentity> repository_remote_identity(SystemContext& context,
                                                             std::string_view folder);

// The same lookup, telling "no usable remote" (identity none, answered) from
// a lookup that git never finished (answered false): a caller that keeps the
// result must not keep the latter.
struct RemoteIdentityLookup {
    std::optional<RepositoryIdentity> identity;
    bool answered = true;
};
RemoteIdentityLookup lookup_repository_remote_identity(SystemContext& context, std::string_view folder);

// While one lives, the lookups above on its thread answer a folder asked
// about before from memory: one hook run asks for the same folder's remote
// from several places, and every answer costs a git run. Lookups git did not
// finish are not kept. Scopes nest; the innermost one is used.
class RemoteIdentityMemo {
public:
    RemoteIdentityMemo();
    ~RemoteIdentityMemo();
    RemoteIdentityMemo(const RemoteIdentityMemo&) = delete;
    RemoteIdentityMemo& operator=(const RemoteIdentityMemo&) = delete;

    const RemoteIdentityLookup* find(std::string_view folder) const;
    void keep(std::string_view folder, const RemoteIdentityLookup& lookup);

private:
    std::vector<std::pair<std::string, RemoteIdentityLookup>> kept_;
    RemoteIdentityMemo* outer_;
};

// The identity of one remote address, or none when it is not a usable one.
std::optional<RepositoryIdentity> parse_remote_identity(std::string_view address);

// The lowercase host of an address's authority (user information and port
// dropped), or none.
std::optional<std::string> normalize_remote_host(std::string_view authority);

// True for a host name of non-empty labels of ASCII letters, digits and "-"
// separated by ".", and for a bracketed IPv4 or IPv6 literal.
bool is_valid_remote_host(std::string_view host);

// The path without any of its trailing ".git" suffixes.
std::string strip_dot_git(std::string_view path);

// True when the address must not be sent to the service because it may carry
// a secret: a query or fragment, or user information other than the "git"
// user of SSH.
bool remote_url_carries_credentials(std::string_view address);

// The short "owner/name" label of a remote address or path (may be empty).
std::string repository_short_name(std::string_view text);

// ---- Shared with the server origin rule -------------------------------------

// An authority's host part (after any user information) split into host and
// port, by the URI syntax: only the characters a URI allows in an authority,
// no "%", an IP literal only as the whole host in brackets, and at most one
// ":" outside the brackets. The port text is not checked; none when the host
// part does not parse.
struct HostAndPort {
    std::string host;                 // brackets kept for an IP literal
    std::optional<std::string> port;  // the text after ":", when there is one
};
std::optional<HostAndPort> split_authority_host(std::string_view host_part);

}  // namespace quorvanel
