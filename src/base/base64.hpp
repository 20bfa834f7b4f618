// Standard base64 (RFC 4648 alphabet with "+" and "/"), read strictly: the
// key and signature lines of release signatures must decode to exactly what
// the signer wrote, so nothing is skipped or guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// The decoded bytes, or none unless the text is canonical padded base64: a
// length that is a multiple of 4, only alphabet characters except for one or
// two final "=", and zero bits in the unused part of the last character. No
// white space or line break is passed over.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace quorvanel
