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

}  // namespace quorvanel::testing
