#pragma once

namespace quorvanel {

// The client's own version ("0.14.1") and its --version line. They are
// defined in version.cpp, which each executable compiles for itself instead
// of taking it from the library, so that the same objects can also make an
// executable of another version (the tests' next release).
extern const char* const client_version;
extern const char* const client_version_line;

}  // namespace quorvanel
