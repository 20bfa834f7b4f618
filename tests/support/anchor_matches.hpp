// Readable anchor matches for test messages, and decisions from JSON text.
#pragma once

#include <ostream>
#include <string>

#include "anchors/anchor_rules.hpp"
#include "base/pyjson.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {

// "40 exact 'src/app.py'; 12 folder 'src/'; broad: 3 5"
std::string describe_matches(const FileAnchorMatches& result);

// How GoogleTest prints a FileAnchorMatches.
void PrintTo(const FileAnchorMatches& result, std::ostream* out);

namespace testing {
// The JSON array the text holds (a failed expectation and an empty array
// when it holds none).
JsonArray json_array_of(const std::string& text);

// A repository folder "repo" with its folder "src" in a fake context's
// temporary folder, which is also the working folder.
struct RepositoryFolder {
    FakeContext fake;
    std::string root = fake.root() + "/repo";
    RepositoryFolder();
};
}  // namespace testing

}  // namespace quorvanel
