#pragma once
// The source folder this build was configured from. Only the demo and the
// tests look there; it is compiled into one generated file, so that every
// other object file is the same whichever folder the tree was checked out in
// (the compiler cache then serves all checkouts alike).
#include <filesystem>

namespace zandrel::util {

std::filesystem::path build_source_dir();

}  // namespace zandrel::util
