#pragma once
// libcurl, for the program's HTTP(S) and SMTP. Not every command talks to
// the network (`runner version` does not), so on Linux the library is loaded
// the first time a command needs it, not at start: with its two dozen
// dependencies, each with every symbol bound at load, it used to be most of
// the program's start. The Windows build links it statically, where it costs
// nothing at start, and the same calls go to it directly.
//
// Who may call: the HTTP client, the SMTP transport and Tally's transport.
// They call `load()` first and turn its reason into their own error; the
// calls below are libcurl's of the same names (without "curl_"), with the
// same arguments and results.
//
// Threads: any thread. The first `load()` loads and initialises the library
// (curl_global_init, which must run once before any other call) while any
// other caller waits for it; the outcome is kept for the life of the process.
//
// Errors: when the library cannot be loaded, `load()` gives the reason, the
// same on every call, and the calls below throw std::runtime_error with it
// rather than call nothing.
//
// The values of `easy_setopt` and `easy_getinfo` are checked at compile time
// against the kind libcurl reads for the option, as libcurl's own header does
// for its macros: a value of the wrong width read through `...` would be a
// fault that no test sees on every platform (a long is 64 bits here, 32 on
// Windows).
#include <curl/curl.h>

#include <string>
#include <type_traits>

namespace zandrel::util::curl {

// The library's file name, looked for where the system keeps its libraries.
inline constexpr const char* kLibraryName = "libcurl.so.4";

// "" once the library is loaded and initialised, else why it cannot be used.
const std::string& load();

namespace detail {

// libcurl's entry points that the program calls, typed as its header
// declares them.
struct Api {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Loads the library of the file name `file_name` and finds every entry point
// in it, without initialising it; `error` says why when one is missing (the
// Api is then empty). Only `load()` calls this for the program; tests name
// other libraries to see the failures.
Api bind(const std::string& file_name, std::string& error);

// The entry points once `load()` succeeded; throws std::runtime_error with
// load()'s reason otherwise.
const Api& api();

template <class T>
inline constexpr bool kFunctionPointer =
    std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;

// An option that takes a value of type T: the option's number tells the kind
// libcurl reads (below 10000 a long, then a data pointer, a function pointer,
// a curl_off_t). Built only from a constant, so a mismatch does not compile.
template <class T>
struct Option {
    CURLoption id;
    consteval Option(CURLoption option) : id(option) {
        const int kind = int(option) / 10000 * 10000;
        const bool fits = (kind == CURLOPTTYPE_LONG && std::is_same_v<T, long>) ||
                          (kind == CURLOPTTYPE_OBJECTPOINT && std::is_pointer_v<T> && !kFunctionPointer<T>) ||
                          (kind == CURLOPTTYPE_FUNCTIONPOINT && kFunctionPointer<T>) ||
                          (kind == CURLOPTTYPE_OFF_T && std::is_same_v<T, curl_off_t>);
        if (!fits) throw "the value is not of the type libcurl reads for this option";
    }
};

// An item of getinfo that writes a T: its number tells the kind.
template <class T>
struct Info {
    CURLINFO id;
    consteval Info(CURLINFO info) : id(info) {
        const int kind = int(info) & CURLINFO_TYPEMASK;
        const bool fits = (kind == CURLINFO_STRING && std::is_same_v<T, char*>) ||
                          (kind == CURLINFO_LONG && std::is_same_v<T, long>) ||
                          (kind == CURLINFO_DOUBLE && std::is_same_v<T, double>) ||
                          (kind == CURLINFO_OFF_T && std::is_same_v<T, curl_off_t>);
        if (!fits) throw "the item is not of the type libcurl writes for it";
    }
};

}  // namespace detail

inline CURL* easy_init() { return detail::api().easy_init(); }
inline void easy_cleanup(CURL* handle) { detail::api().easy_cleanup(handle); }
inline CURLcode easy_perform(CURL* handle) { return detail::api().easy_perform(handle); }
inline const char* easy_strerror(CURLcode code) { return detail::api().easy_strerror(code); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return detail::api().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { detail::api().slist_free_all(list); }

template <class T>
CURLcode easy_setopt(CURL* handle, std::type_identity_t<detail::Option<T>> option, T value) {
    return detail::api().easy_setopt(handle, option.id, value);
}

template <class T>
CURLcode easy_getinfo(CURL* handle, std::type_identity_t<detail::Info<T>> info, T* out) {
    return detail::api().easy_getinfo(handle, info.id, out);
}

}  // namespace zandrel::util::curl
