/*
 * Fills a table of libcurl's entry points, either from functions linked into the program or from a
 * system library opened at run time, and runs the global initialisation. load() and api() both
 * read one static state, so the first caller does the work and later ones get the kept outcome. A
 * failure is kept as text, which load() returns and api() throws; it is not tried again.
 */
#include "util/curl_lib.hpp"

#include <stdexcept>

#include "platform/system_library.hpp"

namespace zandrel::util::curl {

namespace {

struct Loaded {
    detail::Api api;
    std::string error;  // "" when `api` is ready
};

// Gives false when `library` has no `name`, leaving `out` empty.
template <class Function>
bool find(void* library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(platform::library_symbol(library, name));
    return out != nullptr;
}

Loaded load_and_initialise() {
    Loaded out;
#if KIVO_CURL_LINKED
    // Linked into the program (the Windows build): its own functions.
    out.api = {&::curl_global_init,   &::curl_easy_init,    &::curl_easy_cleanup,
               &::curl_easy_setopt,   &::curl_easy_perform, &::curl_easy_getinfo,
               &::curl_easy_strerror, &::curl_slist_append, &::curl_slist_free_all};
#else
    std::string error;
    out.api = detail::bind(kLibraryName, error);
    if (!error.empty()) {
        out.error = "libcurl, the program's library for HTTP and mail, could not be loaded: " + error;
        return out;
    }
#endif
    const CURLcode rc = out.api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        // The message is fetched before the table is emptied, since easy_strerror is itself called
        // through that table.
        out.error = std::string("libcurl could not be initialised: ") + out.api.easy_strerror(rc);
        out.api = {};
    }
    return out;
}

const Loaded& loaded() {
    // Initialised once, by the first caller, while any other waits.
    static const Loaded state = load_and_initialise();
    return state;
}

}  // namespace

const std::string& load() { return loaded().error; }

namespace detail {

Api bind(const std::string& file_name, std::string& error) {
    // The caller judges success by this text being empty, so nothing from before the call may
    // remain in it.
    error.clear();
    void* library = platform::open_system_library(file_name, error);
    if (!library) return {};
    Api api;
    std::string missing;
    // The lookups go on after a failure, but only the first missing name is kept: without
    // easy_getinfo and easy_strerror, the message names curl_easy_getinfo.
    auto need = [&](const char* name, auto& out) {
        if (!find(library, name, out) && missing.empty()) missing = name;
    };
    need("curl_global_init", api.global_init);
    need("curl_easy_init", api.easy_init);
    need("curl_easy_cleanup", api.easy_cleanup);
    need("curl_easy_setopt", api.easy_setopt);
    need("curl_easy_perform", api.easy_perform);
    need("curl_easy_getinfo", api.easy_getinfo);
    need("curl_easy_strerror", api.easy_strerror);
    need("curl_slist_append", api.slist_append);
    need("curl_slist_free_all", api.slist_free_all);
    if (!missing.empty()) {
        error = file_name + " has no " + missing + ": it is not libcurl, or too old a one";
        // Gives an empty table rather than a partly filled one.
        return {};
    }
    return api;
}

const Api& api() {
    const Loaded& state = loaded();
    if (!state.error.empty()) throw std::runtime_error(state.error);
    return state.api;
}

}  // namespace detail

}  // namespace zandrel::util::curl
