// Saved sign-ins for tests: the configuration file's `sign_ins` list written
// as the device sign-in would leave it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/sign_in.hpp"

namespace quorvanel::testing {

// Writes {"sign_ins": [...]} with each sign-in's url and token, and its
// workspace and workspace name when set; whether the file was written.
bool save_test_sign_ins(const std::string& config_path, const std::vector<SignIn>& sign_ins);

// A sign-in with the given members; the others are absent.
SignIn test_sign_in(std::string url, std::string token, std::optional<std::string> workspace = std::nullopt,
                    std::optional<std::string> workspace_name = std::nullopt);

}  // namespace quorvanel::testing
