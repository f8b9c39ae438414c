# The libraries of the Windows build: static, built from source by
# scripts/win-deps.sh into KIVO_WIN_DEPS (include/ and lib/), and given here
# the target names the system's packages give them on Linux, so the rest of
# the build is the same on both.
if(NOT KIVO_WIN_DEPS OR NOT EXISTS ${KIVO_WIN_DEPS}/lib)
  message(FATAL_ERROR "KIVO_WIN_DEPS must name the folder scripts/win-deps.sh printed (run `make windows`)")
endif()
set(_deps_inc ${KIVO_WIN_DEPS}/include)
set(_deps_lib ${KIVO_WIN_DEPS}/lib)

function(kivo_static_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_deps_lib}/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${_deps_inc})
endfunction()

kivo_static_lib(SQLite::SQLite3 libsqlite3.a)
kivo_static_lib(ZLIB::ZLIB libz.a)
kivo_static_lib(PkgConfig::MINIZIP libminizip.a)
set_property(TARGET PkgConfig::MINIZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

kivo_static_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
# TLS is Schannel's (inside libcurl): nothing uses libssl.
add_library(OpenSSL::SSL INTERFACE IMPORTED GLOBAL)
set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

file(GLOB _expat ${_deps_lib}/libexpat*.a)
list(GET _expat 0 _expat)
add_library(EXPAT::EXPAT STATIC IMPORTED GLOBAL)
set_target_properties(EXPAT::EXPAT PROPERTIES IMPORTED_LOCATION ${_expat}
  INTERFACE_INCLUDE_DIRECTORIES ${_deps_inc} INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

kivo_static_lib(CURL::libcurl libcurl.a)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt iphlpapi advapi32)

kivo_static_lib(PkgConfig::PCRE2 libpcre2-8.a)
set_property(TARGET PkgConfig::PCRE2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
kivo_static_lib(PkgConfig::UTF8PROC libutf8proc.a)
set_property(TARGET PkgConfig::UTF8PROC APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
kivo_static_lib(fmt::fmt libfmt.a)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps_inc})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Windows 10 and later; std::min and std::max are not to be taken by the
# macros of <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The OS seam's Windows side: Winsock, data protection, the shell, the registry.
set(KIVO_WIN_SYSTEM_LIBS ws2_32 crypt32 shell32 advapi32 ole32 uuid)
