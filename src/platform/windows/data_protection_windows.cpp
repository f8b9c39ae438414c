/*
 * Passes data through Windows data protection in either direction and returns the result as a
 * string. The object from system_data_protection has no state; its protect and unprotect both go
 * to call(), which picks the crypt32 function, copies the inputs and frees the buffer Windows
 * allocated. Unprotecting needs the same entropy that was used for protecting, so a changed
 * kSecretEntropy makes data stored earlier unreadable.
 */
#ifdef _WIN32
// Windows data protection: CryptProtectData / CryptUnprotectData of crypt32,
// user scope with CRYPTPROTECT_UI_FORBIDDEN alone, the fixed application
// entropy, the description "Kivo AI" when protecting. The libraries are bound
// when a call is made, not when the program loads.
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/data_protection.hpp"

namespace zandrel::platform {

namespace {

constexpr DWORD kFlags = 1;  // CRYPTPROTECT_UI_FORBIDDEN

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, PVOID, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, PVOID, DWORD, DATA_BLOB*);

// fn_name selects the direction and also starts the error text: "CryptProtectData" protects and
// any other name unprotects. A failure with Windows error 13 reads "CryptUnprotectData failed
// (13)".
std::string call(const char* fn_name, std::string_view data) {
    HMODULE crypt32 = ::LoadLibraryW(L"crypt32.dll");
    if (!crypt32) {
        DWORD e = ::GetLastError();
        throw std::system_error(static_cast<int>(e), std::system_category(),
                                std::string(fn_name) + " failed (" + std::to_string(e) + ")");
    }
    // Private copies: the platform never sees the caller's buffers.
    std::vector<BYTE> in(data.begin(), data.end());
    std::vector<BYTE> entropy(kSecretEntropy.begin(), kSecretEntropy.end());
    DATA_BLOB in_blob{static_cast<DWORD>(in.size()), in.empty() ? nullptr : in.data()};
    DATA_BLOB ent_blob{static_cast<DWORD>(entropy.size()), entropy.data()};
    DATA_BLOB out_blob{0, nullptr};
    // Stays FALSE when GetProcAddress finds no function, so a missing export ends in the same
    // throw as a failed call.
    BOOL ok = FALSE;
    if (std::string_view(fn_name) == "CryptProtectData") {
        auto f = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(::GetProcAddress(crypt32, "CryptProtectData")));
        if (f) ok = f(&in_blob, L"Kivo AI", &ent_blob, nullptr, nullptr, kFlags, &out_blob);
    } else {
        auto f = reinterpret_cast<UnprotectFn>(reinterpret_cast<void*>(::GetProcAddress(crypt32, "CryptUnprotectData")));
        if (f) ok = f(&in_blob, nullptr, &ent_blob, nullptr, nullptr, kFlags, &out_blob);
    }
    if (!ok) {
        DWORD e = ::GetLastError();
        throw std::system_error(static_cast<int>(e), std::system_category(),
                                std::string(fn_name) + " failed (" + std::to_string(e) + ")");
    }
    std::string result;
    // The output buffer must go back through LocalFree on both ways out. assign can throw when
    // memory runs out, so the buffer is freed there before the exception travels on.
    try {
        result.assign(reinterpret_cast<const char*>(out_blob.pbData), out_blob.cbData);
    } catch (...) {
        ::LocalFree(out_blob.pbData);
        throw;
    }
    ::LocalFree(out_blob.pbData);
    return result;
}

class WindowsDataProtection : public DataProtection {
public:
    bool available() const override { return true; }
    std::string protect(std::string_view data) override { return call("CryptProtectData", data); }
    std::string unprotect(std::string_view data) override { return call("CryptUnprotectData", data); }
};

}  // namespace

std::shared_ptr<DataProtection> system_data_protection() { return std::make_shared<WindowsDataProtection>(); }

}  // namespace zandrel::platform
#endif
