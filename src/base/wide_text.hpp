// UTF-8 <-> UTF-16 for the Windows bodies, which talk to the system in
// UTF-16 text. Defined on Windows only.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// UTF-8 to UTF-16 by the system's converter; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);
// None when the text is not valid UTF-8.
std::optional<std::wstring> widen_strict(std::string_view text);
// UTF-8 to UTF-16 by our own decoder: ill-formed sequences become U+FFFD
// exactly as utf8_decode replaces them.
std::wstring widen_decoded(std::string_view text);
// widen() with every "/" turned into the "\\" that shell and task-scheduler
// names need.
std::wstring widen_native_path(std::string_view path);

// UTF-16 to UTF-8 by the system's converter, substituting what it cannot map.
std::string narrow(const wchar_t* text, std::size_t length);
// None when the text is not valid UTF-16 (a lone surrogate).
std::optional<std::string> narrow_strict(const wchar_t* text, std::size_t length);
// UTF-16 to UTF-8 by our own encoder; unpaired surrogates become U+FFFD.
std::string narrow_replacing(const wchar_t* text, std::size_t length);

}  // namespace quorvanel
