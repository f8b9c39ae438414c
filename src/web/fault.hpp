#pragma once
// How the web boundary names and reports an unexpected failure.
#include <exception>
#include <string>

namespace zandrel::web {

// The failure's kind: the user error's own type name, else the C++ class
// name without its namespace ("runtime_error", "system_error", ...).
std::string error_type_name(const std::exception& e);

// Prints the failure on standard error as one block: where it happened, its
// kind and its message (the console's "traceback").
void print_fault(const std::string& where, const std::exception& e);

}  // namespace zandrel::web
