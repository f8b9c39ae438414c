/*
 * Reduces an exception to a short kind name, which the printer puts between the place and the
 * message.
 */
#include "web/fault.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "util/errors.hpp"

namespace zandrel::web {

std::string error_type_name(const std::exception& e) {
    if (auto* u = dynamic_cast<const UserError*>(&e)) return u->type_name();
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangler's buffer comes from malloc, so free must release it; if demangling fails, the
    // raw name serves.
    std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && dem) ? dem.get() : mangled;
    // The last component of a qualified name, outside any template arguments.
    int depth = 0;
    size_t cut = 0;
    // For "a::B<c::D>" cut stops at 3, as the inner "::" is at depth 1, giving "B<c::D>".
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
    }
    return name.substr(cut);
}

void print_fault(const std::string& where, const std::exception& e) {
    static std::mutex m;
    std::string text = "Traceback (" + where + "):\n  " + error_type_name(e) + ": " + e.what() + "\n";
    // Held through the flush so that blocks from several threads don't mix; the text is built
    // beforehand.
    std::lock_guard<std::mutex> g(m);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zandrel::web
