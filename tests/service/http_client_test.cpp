#include "service/http_client.hpp"

#include <gtest/gtest.h>

#include "support/standin_client.hpp"

namespace quorvanel {
namespace {

using testing::StandinRequest;
using testing::StandinAnswer;

// ---- Addresses ------------------------------------------------------------------

TEST(HttpUrl, ParsesAbsoluteHttpAddressesAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* origin;
        const char* target;
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?x=1#frag", true, "https://example.com", "/a/b?x=1"},
        {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080", "/"},
        {"HTTPS://h:443/p", true, "https://h", "/p"},
        {"http://h:80?q", true, "http://h", "/?q"},
        {"http://[::1]:9/x", true, "http://[::1]:9", "/x"},
        {"https://user:pw@h/x", true, "https://h", "/x"},
        {"ftp://h/x", false, "", ""},
        {"https:/h/x", false, "", ""},
        {"https://h/a b", false, "", ""},
        {"https://h/a\r\nX: y", false, "", ""},
        {"https://h:99999/", false, "", ""},
        {"https://h:1:2/", false, "", ""},
        {"https:///x", false, "", ""},
        {"https://[zz]/x", false, "", ""},
        {"/relative", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_http_url(c.text);
        ASSERT_EQ(url.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(url->origin(), c.origin);
        EXPECT_EQ(url->target(), c.target);
    }
    EXPECT_TRUE(parse_http_url("https://user:pw@h/x")->has_userinfo);
}

TEST(HttpUrl, ResolvesRedirectReferences) {
    const HttpUrl base = *parse_http_url("https://h:8443/a/b/c?q=1");
    const std::pair<const char*, const char*> cases[] = {
        {"/x", "https://h:8443/x"},
        {"x", "https://h:8443/a/b/x"},
        {"../x?y", "https://h:8443/a/x?y"},
        {"?z", "https://h:8443/a/b/c?z"},
        {"", "https://h:8443/a/b/c?q=1"},
        {"//other.example/p", "https://other.example/p"},
        {"http://127.0.0.1:5/p#f", "http://127.0.0.1:5/p"},
        {"https://h/a/./b/../c", "https://h/a/c"},
        {"/with space/é", "https://h:8443/with%20space/%C3%A9"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        const auto url = resolve_http_reference(base, reference);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->text(), expected);
    }
    EXPECT_FALSE(resolve_http_reference(base, "mailto:a@b").has_value());
    EXPECT_FALSE(resolve_http_reference(base, "/a\nb").has_value());
}

TEST(HttpHeaders, RefusesNamesAndValuesThatCouldInjectHeaders) {
    EXPECT_TRUE(is_valid_header_name("Quorvanel-Client-Update"));
    EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef \x80\xff"));
    EXPECT_TRUE(is_valid_header_value(""));
    for (const char* name : {"", "Bad Name", "Bad:Name", "Bad\r\nName", "Bad\"Name"}) {
        EXPECT_FALSE(is_valid_header_name(name)) << name;
    }
    for (std::string value : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
                              std::string("a\x7f"), std::string("a\x01")}) {
        EXPECT_FALSE(is_valid_header_value(value));
    }
}

// ---- Proxies --------------------------------------------------------------------

TEST(Proxies, PicksTheVariableForTheSchemeAndHonoursNoProxy) {
    ProxyEnvironment environment;
    environment.https_proxy = "http://user:p%40ss@secure-proxy:3128/";
    environment.http_proxy = "plain-proxy:8080";
    environment.all_proxy = "http://all-proxy:1";
    environment.no_proxy = "internal.example, .corp.example:8443 10.0.0.0/8,[2001:db8::1]";

    struct Case {
        const char* url;
        const char* proxy_host;  // nullptr: direct
        int proxy_port;
    };
    const Case cases[] = {
        {"https://service.example/x", "secure-proxy", 3128},
        {"http://service.example/x", "plain-proxy", 8080},
        {"https://internal.example/", nullptr, 0},
        {"https://api.internal.example/", nullptr, 0},
        {"https://notinternal.example/", "secure-proxy", 3128},
        {"https://a.corp.example:8443/", nullptr, 0},
        {"https://a.corp.example/", "secure-proxy", 3128},  // the entry names another port
        {"https://10.1.2.3/", nullptr, 0},
        {"https://11.1.2.3/", "secure-proxy", 3128},
        {"https://[2001:db8::1]/", nullptr, 0},
        {"http://127.0.0.1:9/", nullptr, 0},  // loopback is always direct
        {"http://localhost/", nullptr, 0},
        {"http://[::1]/", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto proxy = select_proxy(environment, *parse_http_url(c.url));
        ASSERT_TRUE(proxy.has_value()) << proxy.error();
        if (c.proxy_host == nullptr) {
            EXPECT_FALSE(proxy->has_value());
            continue;
        }
        ASSERT_TRUE(proxy->has_value());
        EXPECT_EQ((*proxy)->host, c.proxy_host);
        EXPECT_EQ((*proxy)->port, c.proxy_port);
    }
    const auto secure = select_proxy(environment, *parse_http_url("https://service.example/"));
    EXPECT_EQ((*secure)->username, "user");
    EXPECT_EQ((*secure)->password, "p@ss");

    ProxyEnvironment only_all;
    only_all.all_proxy = "http://all-proxy:1";
    EXPECT_EQ((*select_proxy(only_all, *parse_http_url("https://x.example/")))->host, "all-proxy");
    only_all.no_proxy = "*";
    EXPECT_FALSE(select_proxy(only_all, *parse_http_url("https://x.example/"))->has_value());
    EXPECT_FALSE(select_proxy(ProxyEnvironment{}, *parse_http_url("https://x.example/"))->has_value());

    // A proxy we cannot speak to fails the request rather than going direct.
    ProxyEnvironment socks;
    socks.https_proxy = "socks5://proxy:1080";
    EXPECT_FALSE(select_proxy(socks, *parse_http_url("https://x.example/")).has_value());
}

// ---- Against the stand-in service ---------------------------------------------

HttpClient make_client(ProxyEnvironment proxies = {}) {
    return HttpClient(make_platform_http_backend(), std::move(proxies));
}

HttpClientRequest get(std::string url, HttpHeaders headers = {}) {
    HttpClientRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.timeout = std::chrono::seconds(20);
    return request;
}

HttpClientRequest post(std::string url, std::string body, HttpHeaders headers = {}) {
    HttpClientRequest request = get(std::move(url), std::move(headers));
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

// The recorded header names without those the transport adds itself.
std::vector<std::string> our_header_names(const StandinRequest& request) {
    std::vector<std::string> names;
    for (const auto& name : request.header_names()) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "cache-control" ||
            lower == "pragma" || lower == "proxy-connection")
            continue;
        names.push_back(name);
    }
    return names;
}

TEST(HttpClientStandin, SendsHeadersInOrderAndReturnsEveryStatusAsAnAnswer) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer answer = StandinAnswer::text(500, "<html>broken</html>", "text/html");
    answer.headers = {{"X-First", "1"}, {"X-Second", "two words "}};
    ASSERT_TRUE(standin.script("/status", {answer}));

    HttpClient client = make_client();
    const auto response = client.send(get(standin.url() + "/status?q=1",
                                          {{"Zeta", "z"}, {"Alpha", "a"}, {"Zeta", "again"}, {"Empty", ""}}));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "<html>broken</html>");
    EXPECT_FALSE(response->body_error.has_value());
    EXPECT_EQ(find_http_header(response->headers, "x-second"), "two words");

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/status?q=1");
    EXPECT_EQ(our_header_names(requests[0]), (std::vector<std::string>{"Zeta", "Alpha", "Zeta", "Empty"}));
    EXPECT_EQ(requests[0].body, "");
}

TEST(HttpClientStandin, PostsTheBodyAsGiven) {
    QV_REQUIRE_STANDIN(standin);
    HttpClient client = make_client();
    const std::string body = std::string("{\"a\": \"\\u00e9\"}") + std::string(3000, 'x');
    for (const std::optional<std::string>& sent : {std::optional<std::string>(body), std::optional<std::string>("")}) {
        ASSERT_TRUE(standin.reset());
        HttpClientRequest request = post(standin.url() + "/post", *sent, {{"Content-Type", "application/json"}});
        const auto response = client.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().description;
        const auto requests = standin.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, *sent);
        EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(sent->size()));
        EXPECT_FALSE(requests[0].header("Expect").has_value());
    }
}

TEST(HttpClientStandin, RefusesHeadersThatCouldInjectOthersAndSendsNothing) {
    QV_REQUIRE_STANDIN(standin);
    HttpClient client = make_client();
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"Authorization", "Bearer x\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"X", std::string("a\0b", 3)}}) {
        const auto response = client.send(get(standin.url() + "/x", {header}));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpClientError::Kind::Failed);
    }
    EXPECT_TRUE(standin.requests().empty());
}

TEST(HttpClientStandin, FollowsRedirectsOnTheSameOriginWithTheirMethodRules) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.script("/start", {StandinAnswer::redirect(302, "/middle")}));
    ASSERT_TRUE(standin.script("/middle", {StandinAnswer::redirect(301, "{main}/end")}));
    ASSERT_TRUE(standin.script("/end", {StandinAnswer::json(200, JsonObject())}));
    HttpClient client = make_client();
    auto response = client.send(get(standin.url() + "/start", {{"Authorization", "Bearer t"}}));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, standin.url() + "/end");
    auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer t") << request.path;

    // 307 and 308 resend the method and body; 303 turns a POST into a GET.
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script("/keep", {StandinAnswer::redirect(307, "/keep2")}));
    ASSERT_TRUE(standin.script("/keep2", {StandinAnswer::redirect(303, "/seeother")}));
    response = client.send(post(standin.url() + "/keep", "{\"k\": 1}"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "{\"k\": 1}");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].body, "");
}

// Whatever went before, a request that is not a GET, each hop of its
// redirects included, goes out on a connection of its own: one lost before
// its answer then fails the request instead of letting the library send it
// again.
TEST(HttpClientStandin, ARequestThatIsNotAGetGoesOutOnAConnectionOfItsOwn) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.script("/keep", {StandinAnswer::redirect(307, "/keep2")}));
    ASSERT_TRUE(standin.script("/keep2", {StandinAnswer::redirect(303, "/seeother")}));
    HttpClient client = make_client();
    const auto first = client.send(get(standin.url() + "/first"));
    ASSERT_TRUE(first.has_value()) << first.error().description;
    const auto redirected = client.send(post(standin.url() + "/keep", "{\"k\": 1}"));
    ASSERT_TRUE(redirected.has_value()) << redirected.error().description;
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].on_connection, 1) << requests[i].path;
    }

    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script("/first", {StandinAnswer::json(200, JsonObject())}));
    ASSERT_TRUE(standin.script("/lost", {StandinAnswer::stored_then_lost()}, "POST"));
    ASSERT_TRUE(client.send(get(standin.url() + "/first")).has_value());
    const auto lost = client.send(post(standin.url() + "/lost", "{}"));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind, HttpClientError::Kind::Failed);
    EXPECT_TRUE(standin.sent_once_on_a_fresh_connection("POST", "/lost"));
}

TEST(HttpClientStandin, NeverCarriesAuthorizationOrABodyToAnotherOrigin) {
    QV_REQUIRE_STANDIN(standin);
    HttpClient client = make_client();
    ASSERT_TRUE(standin.script("/away", {StandinAnswer::redirect(302, "{other}/there")}));
    ASSERT_TRUE(standin.script("/there", {StandinAnswer::redirect(302, "{main}/back")}));
    auto response = client.send(get(standin.url() + "/away", {{"Authorization", "Bearer secret"}, {"X-Kept", "1"}}));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].listener, "other");
    EXPECT_FALSE(requests[1].header("Authorization").has_value());
    EXPECT_EQ(requests[1].header("X-Kept"), "1");
    // Once it has left, the credential stays behind for the rest of the chain.
    EXPECT_FALSE(requests[2].header("Authorization").has_value());

    // A body is never resent to another origin.
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script("/post-away", {StandinAnswer::redirect(307, "{other}/there")}));
    response = client.send(post(standin.url() + "/post-away", "{\"secret\": 1}"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().description, "redirect refused");
    requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].listener, "main");
}

TEST(HttpClientStandin, RefusesRedirectsThatBreakTheOriginRule) {
    QV_REQUIRE_STANDIN(standin);
    HttpClient client = make_client();
    for (const char* location : {"http://example.invalid/steal", "http://user:pw@127.0.0.1:1/x", "ftp://127.0.0.1/x",
                                 "https://user@example.invalid/"}) {
        SCOPED_TRACE(location);
        ASSERT_TRUE(standin.reset());
        ASSERT_TRUE(standin.script("/r", {StandinAnswer::redirect(302, location)}));
        const auto response = client.send(get(standin.url() + "/r", {{"Authorization", "Bearer t"}}));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpClientError::Kind::Failed);
        EXPECT_EQ(response.error().description, "redirect refused");
        EXPECT_EQ(standin.requests().size(), 1u);
    }
}

TEST(HttpClientStandin, FollowsTenRedirectsButNotEleven) {
    QV_REQUIRE_STANDIN(standin);
    HttpClient client = make_client();
    for (int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        ASSERT_TRUE(standin.reset());
        for (int i = 0; i < hops; ++i) {
            ASSERT_TRUE(standin.script("/hop" + std::to_string(i),
                                       {StandinAnswer::redirect(302, "/hop" + std::to_string(i + 1))}));
        }
        ASSERT_TRUE(standin.script("/hop" + std::to_string(hops), {StandinAnswer::json(200, JsonObject())}));
        const auto response = client.send(get(standin.url() + "/hop0"));
        if (hops == 10) {
            ASSERT_TRUE(response.has_value()) << response.error().description;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(standin.requests().size(), 11u);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, HttpClientError::Kind::Failed);
            EXPECT_EQ(standin.requests().size(), 11u);
        }
    }
    // A 3xx without a Location is an answer like any other.
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script("/plain", {StandinAnswer::json(302, JsonObject())}));
    const auto response = client.send(get(standin.url() + "/plain"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 302);
}

TEST(HttpClientStandin, CapsTheBodyAtTenMebibytes) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer exact;
    exact.body_size = http_max_body_bytes;
    StandinAnswer over;
    over.body_size = http_max_body_bytes + 1;
    ASSERT_TRUE(standin.script("/big", {exact, over}));
    HttpClient client = make_client();
    auto response = client.send(get(standin.url() + "/big"));
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->body_error.has_value());
    EXPECT_EQ(response->body.size(), http_max_body_bytes);

    response = client.send(get(standin.url() + "/big"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_EQ(response->body_error->kind, HttpClientError::Kind::Failed);
}

TEST(HttpClientStandin, TimesOutWaitingForTheAnswerOrItsBody) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer late_head = StandinAnswer::json(200, JsonObject());
    late_head.delay = 3;
    StandinAnswer late_body = StandinAnswer::json(200, JsonObject());
    late_body.body_delay = 3;
    ASSERT_TRUE(standin.script("/slow", {late_head, late_body}));
    HttpClient client = make_client();
    HttpClientRequest request = get(standin.url() + "/slow");
    request.timeout = std::chrono::milliseconds(400);

    auto response = client.send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpClientError::Kind::TimedOut);

    response = client.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().description;
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_EQ(response->body_error->kind, HttpClientError::Kind::TimedOut) << response->body_error->description;
}

TEST(HttpClientStandin, RefusesASelfSignedCertificate) {
    QV_REQUIRE_STANDIN(standin);
    if (!standin.tls_url()) GTEST_SKIP() << standin.tls_skip_reason();
    HttpClient client = make_client();
    const auto response = client.send(get(*standin.tls_url() + "/api/v1/me", {{"Authorization", "Bearer t"}}));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpClientError::Kind::Failed);
    EXPECT_NE(response.error().description.find("certificate"), std::string::npos) << response.error().description;
    EXPECT_TRUE(standin.requests().empty());
}

TEST(HttpClientStandin, GoesThroughTheProxyFromTheEnvironment) {
    QV_REQUIRE_STANDIN(standin);
    ProxyEnvironment proxies;
    proxies.http_proxy = standin.proxy_url();
    proxies.https_proxy = standin.proxy_url();
    proxies.no_proxy = "bypassed.example";
    HttpClient client = make_client(proxies);
    ASSERT_TRUE(standin.script("/via", {StandinAnswer::json(200, JsonObject())}));

    auto response = client.send(get("http://service.example/via?x=1", {{"Authorization", "Bearer t"}}));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
    // An https address is tunnelled; this proxy refuses tunnels.
    response = client.send(get("https://service.example/tunnel"));
    if (response.has_value()) {
        EXPECT_NE(response->status, 200);
    }
    // Loopback never goes through the proxy.
    response = client.send(get(standin.url() + "/direct"));
    ASSERT_TRUE(response.has_value()) << response.error().description;

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].listener, "proxy");
    EXPECT_EQ(requests[0].target.rfind("http://service.example", 0), 0u) << requests[0].target;
    EXPECT_EQ(requests[0].path, "/via?x=1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(requests[1].listener, "proxy");
    EXPECT_EQ(requests[1].method, "CONNECT");
    EXPECT_EQ(requests[1].target, "service.example:443");
    EXPECT_EQ(requests[2].listener, "main");
}

TEST(HttpClientStandin, TheSharedClientIsOneObject) {
    QV_REQUIRE_STANDIN(standin);
    EXPECT_EQ(&shared_http_client(), &shared_http_client());
    ASSERT_TRUE(standin.script("/shared", {StandinAnswer::json(200, JsonObject())}));
    const auto response = shared_http_client().send(get(standin.url() + "/shared"));
    ASSERT_TRUE(response.has_value()) << response.error().description;
    EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace quorvanel
