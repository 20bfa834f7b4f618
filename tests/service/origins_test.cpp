#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pystr.hpp"
#include "service/origins.hpp"

namespace quorvanel {
namespace {

// The public origins with a suffix, e.g. "https://www.example.com" + ":443".
std::string with(std::string_view origin, std::string_view suffix) {
    return std::string(origin) + std::string(suffix);
}

TEST(ServerOrigin, AcceptedOriginsAreCanonical) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  HTTPS://LocalHost:8443///  ", "https://localhost:8443"},
        {"\t\xE2\x80\x83https://example.com\n", "https://example.com"},  // Unicode white space too
        {"https://example.com/", "https://example.com"},
        {"https://Example.COM", "https://example.com"},
        // Default ports vanish, others stay; the port is read as a number.
        {"https://example.com:443", "https://example.com"},
        {"https://example.com:0443", "https://example.com"},
        {"https://example.com:8443", "https://example.com:8443"},
        {"https://example.com:80", "https://example.com:80"},
        {"https://example.com:0", "https://example.com:0"},
        {"http://localhost:80", "http://localhost"},
        {"http://localhost:443", "http://localhost:443"},
        // Loopback hosts over plain HTTP, with and without a port.
        {"http://localhost", "http://localhost"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://127.5.6.7", "http://127.5.6.7"},
        {"http://[::1]", "http://[::1]"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[0:0:0:0:0:0:0:1]:8080"},
        {"http://[::0:1]", "http://[::0:1]"},
        {"HTTP://[::1]", "http://[::1]"},
        // IP literals over HTTPS.
        {"https://[2001:DB8::1]:9000", "https://[2001:db8::1]:9000"},
        {"https://10.0.0.7", "https://10.0.0.7"},
        {"https://my-host.internal", "https://my-host.internal"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_server_origin(c.input), c.expected) << c.input;
}

TEST(ServerOrigin, RefusedOriginsGiveTheEmptyText) {
    const std::vector<std::string> refused = {
        "",
        "   ",
        "/",
        // Credentials, paths, queries and fragments.
        "https://user@example.com",
        "https://user:secret@example.com",
        "https://@example.com",
        "https://example.com/api",
        "https://example.com/api/",
        "https://example.com?",
        "https://example.com/?",
        "https://example.com?a=1",
        "https://example.com#",
        "https://example.com/#top",
        // No scheme, no authority, other schemes.
        "example.com",
        "example.com:443",
        "localhost:8080",
        "https:example.com",
        "https://",
        "https:///",
        "https://:443",
        "ftp://example.com",
        "ws://localhost",
        "file:///tmp",
        "1https://example.com",
        // Plain HTTP to anything but loopback.
        "http://example.com",
        "http://192.168.1.5",
        "http://localhost.localdomain",
        "http://127.1",
        "http://127.0.0.01",
        "http://[::2]",
        "http://[::ffff:127.0.0.1]",
        // Space, tab and control characters inside.
        "https://exa mple.com",
        "https://exa\tmple.com",
        "https://example.com\x7F",
        "https://exa\x01mple.com",
        // Hosts that are not well formed.
        "https://ho_st",
        "https://host.",
        "https://.host",
        "https://a..b",
        "https://b\xC3\xBC" "cher.de",
        "https://ex%41mple.com",
        "https://[zz]",
        "https://[::1",
        "https://::1]",
        "https://[::1]x",
        "https://[[::1]]",
        "https://[fe80::1%25eth0]",
        "https://host:1:2",
        "https://host:1]",
        // Ports that are no number from 0 to 65535.
        "https://example.com:",
        "https://example.com:65536",
        "https://example.com:99999999999999999999",
        "https://example.com:+443",
        "https://example.com:https",
        "https://example.com:-1",
    };
    for (const auto& input : refused) EXPECT_EQ(normalize_server_origin(input), "") << input;
}

TEST(ServerOrigin, PublicOriginsAreCanonicalAndAliasesGiveTheAppOrigin) {
    const std::string app(public_app_origin());
    EXPECT_FALSE(app.empty());
    EXPECT_EQ(normalize_server_origin(app), app);
    for (std::string_view alias : {public_apex_origin(), public_www_origin()}) {
        EXPECT_EQ(normalize_server_origin(alias), app) << alias;
        EXPECT_EQ(normalize_server_origin(with(alias, "/")), app) << alias;
        EXPECT_EQ(normalize_server_origin(with(alias, ":443")), app) << alias;
        EXPECT_EQ(normalize_server_origin(ascii_upper(alias)), app) << alias;
        // A non-default port names another server.
        EXPECT_EQ(normalize_server_origin(with(alias, ":8443")), with(alias, ":8443")) << alias;
    }
}

TEST(ServerOrigin, AliasesListTheOtherPublicOriginsOnlyForTheAppOrigin) {
    EXPECT_EQ(server_origin_aliases(public_app_origin()),
              (std::vector<std::string>{std::string(public_app_origin()), std::string(public_apex_origin()),
                                        std::string(public_www_origin())}));
    EXPECT_EQ(server_origin_aliases("https://example.com"), (std::vector<std::string>{"https://example.com"}));
    EXPECT_EQ(server_origin_aliases(public_www_origin()),
              (std::vector<std::string>{std::string(public_www_origin())}));
    // Only the exact text counts.
    EXPECT_EQ(server_origin_aliases(with(public_app_origin(), "/")).size(), 1u);
}

TEST(ServerOrigin, DefaultPortsBelongToTheirOwnScheme) {
    EXPECT_TRUE(is_default_port(80, "http"));
    EXPECT_TRUE(is_default_port(443, "https"));
    EXPECT_FALSE(is_default_port(443, "http"));
    EXPECT_FALSE(is_default_port(80, "https"));
    EXPECT_FALSE(is_default_port(8080, "http"));
    EXPECT_FALSE(is_default_port(443, "HTTPS"));
}

TEST(UrlEncoding, FormAndComponentEncodingDifferOnlyInTheSpace) {
    struct Case {
        std::string input;
        std::string form;
        std::string component;
    };
    const std::vector<Case> cases = {
        {"a b&c", "a+b%26c", "a%20b%26c"},
        {"\xC3\xA9", "%C3%A9", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"owner/name", "owner%2Fname", "owner%2Fname"},
        {"+=?#%@:", "%2B%3D%3F%23%25%40%3A", "%2B%3D%3F%23%25%40%3A"},
        {std::string("\0\x7F", 2), "%00%7F", "%00%7F"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urlencode(c.input), c.form) << c.input;
        EXPECT_EQ(percent_encode_component(c.input), c.component) << c.input;
    }
    EXPECT_EQ(form_encode_pair("a key", "x/y"), "a+key=x%2Fy");
}

TEST(UrlEncoding, QueryLeavesOutPairsWithoutAValue) {
    EXPECT_EQ(encode_query({{"remote", "owner/name"}, {"branch", std::nullopt}, {"agent", ""}}),
              "remote=owner%2Fname");
    EXPECT_EQ(encode_query({{"a", "1"}, {"b b", "2 2"}, {"c", "3"}}), "a=1&b+b=2+2&c=3");
    EXPECT_EQ(encode_query({{"a", std::nullopt}, {"b", ""}}), "");
    EXPECT_EQ(encode_query({}), "");
    EXPECT_EQ(workspace_query_suffix("ws 1/2"), "?workspace=ws+1%2F2");
    EXPECT_EQ(workspace_query_suffix(""), "?");
}

}  // namespace
}  // namespace quorvanel
