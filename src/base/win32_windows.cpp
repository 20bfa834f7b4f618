#include "base/win32_windows.hpp"

#include <sddl.h>

#include <vector>

#include "base/wide_text.hpp"

namespace quorvanel {

namespace {

Expected<std::string, DWORD> query_current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return unexpected(::GetLastError());
    const ScopedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return unexpected(::GetLastError());
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    LPWSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return unexpected(DWORD{0});
    std::string out = narrow(text, wcslen(text));
    ::LocalFree(text);
    return out;
}

}  // namespace

Expected<std::string, DWORD> current_user_sid() {
    // The user never changes during a run.
    static const Expected<std::string, DWORD> sid = query_current_user_sid();
    return sid;
}

}  // namespace quorvanel
