// The control requests of the stand-in's sign-in and repository endpoints
// (tests/support/standin/endpoints_device.py, endpoints_repository.py):
// approving a device code, registering or revoking a token, and setting what
// the service knows of a repository under a token.
#pragma once

#include <optional>
#include <string_view>

#include "base/pyjson.hpp"
#include "support/standin_client.hpp"

namespace quorvanel::testing {

// POSTs the body to /_standin/<name> and gives the JSON body of a 200
// answer; none for any other answer or a failed exchange.
std::optional<JsonValue> standin_control(const Standin& standin, std::string_view name, const JsonValue& body);

// A release in the stand-in's update channel under `base`: the manifest text,
// signed on the Linux side with the build's throw-away test key (in minisign's
// legacy form when asked), and the release files ("<version>/<target>":
// base64 bytes). Gives the control's answer, {"manifest_b64", "signature_b64"};
// none when the stand-in could not sign (no minisign, no key).
std::optional<JsonValue> publish_test_release(const Standin& standin, std::string_view manifest_text,
                                              std::string_view base = "/client", JsonObject files = {},
                                              bool legacy = false);

}  // namespace quorvanel::testing
