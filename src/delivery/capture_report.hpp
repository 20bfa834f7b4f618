// What the service did with a capture, in words: the lines a manual capture
// and `record` print, and the reduced forms of the answer that delivery
// receipts keep and that hook notices and `status` turn back into text.
//
// Everything here reads JSON the service wrote, so nothing is trusted: a
// member of an unexpected kind counts as absent, numbers are read leniently,
// and sums stop at the 64-bit limits. Pure functions; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace quorvanel {

// The report of a capture answer, lines joined by "\n" without a final one.
// `label` names the destination when the answer names neither a task nor a
// project.
std::string capture_report_text(const JsonValue& answer, std::string_view label);

// The notice on decision candidates the service kept for resolution; none
// when `candidates` is not an array or is empty.
std::optional<std::string> pending_candidates_notice(const JsonValue& candidates);

// The candidates of `decision_outcomes` whose status is "retained", each as
// {index, candidate_id} with the members it had; null when the value is not
// an object with an "items" array.
JsonValue retained_candidate_items(const JsonValue* decision_outcomes);

// The sentence(s) on the block's decision revisions, from an answer's
// "revisions" or a receipt's reduced form; none when the value is not an
// object with an "items" array.
std::optional<std::string> revisions_receipt_text(const JsonValue* revisions);

// The proposals the service dropped, folded into the known categories (any
// other reason counts as "other"); reads the "dropped" member of `summary`.
JsonObject count_dropped_proposals(const JsonValue& summary);

// The receipt's form of the answer's revisions: {items, discarded}, where
// `discarded` sums the proposals the client itself rejected
// (`revisions_dropped` of the sent capture). Null when `revisions` is not an
// object with an "items" array.
JsonValue revision_receipt_items(const JsonValue* revisions, const JsonValue* revisions_dropped);

// True for a text of 36 characters shaped as 8-4-4-4-12 hexadecimal digits.
bool is_valid_candidate_id(const JsonValue& value);

}  // namespace quorvanel
