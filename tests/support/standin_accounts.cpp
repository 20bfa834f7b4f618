#include "support/standin_accounts.hpp"

#include <cstdlib>
#include <string>

namespace quorvanel::testing {

std::optional<JsonValue> publish_test_release(const Standin& standin, std::string_view manifest_text,
                                              std::string_view base, JsonObject files, bool legacy) {
    JsonObject release;
    json_object_insert(release, "base", std::string(base));
    json_object_insert(release, "manifest_text", std::string(manifest_text));
    json_object_insert(release, "secret_key", QV_RELEASE_TEST_SECRET_KEY);
    // An empty files object is left out, as is `legacy` when false.
    if (!files.empty()) json_object_insert(release, "files", JsonValue(std::move(files)));
    if (legacy) json_object_insert(release, "legacy", true);
    return standin_control(standin, "update_release", JsonValue(std::move(release)));
}

std::optional<JsonValue> standin_control(const Standin& standin, std::string_view name, const JsonValue& body) {
    const std::string& url = standin.url();
    const auto colon = url.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const int port = std::atoi(url.c_str() + colon + 1);
    const std::string text = json_dumps_to_string(body, /*ensure_ascii=*/true, /*indent=*/false);
    std::string request = "POST /_standin/" + std::string(name) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "Content-Type: application/json\r\nConnection: close\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    auto raw = raw_loopback_exchange(port, request);
    if (!raw) return std::nullopt;
    const auto space = raw->find(' ');
    const auto head_end = raw->find("\r\n\r\n");
    if (space == std::string::npos || head_end == std::string::npos) return std::nullopt;
    // The status is the number after the first space of the status line, e.g. 200 from "HTTP/1.1
    // 200 OK"; any other status gives none.
    if (std::atoi(raw->c_str() + space + 1) != 200) return std::nullopt;
    // The body is everything after the first blank line, with no chunked decoding.
    auto value = json_loads(raw->substr(head_end + 4));
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace quorvanel::testing
