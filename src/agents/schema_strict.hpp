// Strict output schemas for Codex's `--output-schema`.
//
// Codex accepts only schemas in which every object lists all its properties
// as required and forbids any others. The client's own schemas leave some
// properties optional, so an optional property becomes required but
// nullable in the strict form, and the agent's null answers for such
// properties are removed again before the caller sees the answer.
#pragma once

#include "base/pyjson.hpp"

namespace quorvanel {

// The strict form of a schema: every object schema with an object-valued
// "properties", at any depth, requires all of its properties (in their
// order) and sets "additionalProperties" to false; a property that was not
// required gets "null" added to its "type" and a null added to its "enum".
JsonValue strictify_output_schema(const JsonValue& schema);

// Removes from the answer, at every depth the plain schema describes, the
// null members that the schema does not require. `schema` is the plain form,
// not the strict one.
void strip_null_optionals(JsonValue& answer, const JsonValue& schema);

}  // namespace quorvanel
