/*
 * Caches the current user's SID text, and fills an extended start-up structure whose attribute
 * list limits a child's inherited handles to its three standard handles.
 */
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
    // The string from ConvertSidToStringSidW is local-allocated, so it is freed with LocalFree
    // once it has been copied to UTF-8.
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

StandardHandlesStartup::~StandardHandlesStartup() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
}

bool StandardHandlesStartup::set(HANDLE input, HANDLE output, HANDLE error) {
    SIZE_T size = 0;
    // This call only asks how much storage a list of one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    // list_ is set only after initialisation succeeds, so the destructor deletes only a list that
    // was initialised.
    list_ = list;
    handles_[0] = input;
    handles_[1] = output;
    handles_[2] = error;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_, nullptr,
                                   nullptr)) {
        return false;
    }
    // cb must be the size of the extended structure so that CreateProcessW reads lpAttributeList.
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = input;
    startup_.StartupInfo.hStdOutput = output;
    startup_.StartupInfo.hStdError = error;
    startup_.lpAttributeList = list_;
    return true;
}

}  // namespace quorvanel
