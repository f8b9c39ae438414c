// libcurl loaded on first use: the system's library and every entry point the
// program calls, or a reason (and nothing to call) for a library that is
// missing, is not libcurl, or is named with a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/curl_lib.hpp"

namespace zandrel::util::curl {
namespace {

using ::testing::HasSubstr;

TEST(CurlLibrary, RefusesALibraryThatIsMissingNotLibcurlOrNamedWithAFolder) {
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"libkivo-no-such-library.so.0", "libkivo-no-such-library.so.0"},
        {"libz.so.1", "libz.so.1 has no curl_global_init"},
        // The real library, but by a path: only the system's search may
        // choose the file.
        {"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "is not the file name of a library"},
        {"./libcurl.so.4", "is not the file name of a library"},
        {"", "is not the file name of a library"},
    };
    for (const Case& c : cases) {
        std::string error;
        const detail::Api api = detail::bind(c.name, error);
        EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
        EXPECT_EQ(api.global_init, nullptr) << c.name;
        EXPECT_EQ(api.easy_init, nullptr) << c.name;
    }
}

TEST(CurlLibrary, TheSystemsLibcurlGivesEveryEntryPointAndWorks) {
    std::string error;
    const detail::Api api = detail::bind(kLibraryName, error);
    EXPECT_EQ(error, "");
    for (const void* entry :
         {reinterpret_cast<const void*>(api.global_init), reinterpret_cast<const void*>(api.easy_init),
          reinterpret_cast<const void*>(api.easy_cleanup), reinterpret_cast<const void*>(api.easy_setopt),
          reinterpret_cast<const void*>(api.easy_perform), reinterpret_cast<const void*>(api.easy_getinfo),
          reinterpret_cast<const void*>(api.easy_strerror), reinterpret_cast<const void*>(api.slist_append),
          reinterpret_cast<const void*>(api.slist_free_all)})
        EXPECT_NE(entry, nullptr);

    // Callers on many threads at once: one loading, the same outcome for all.
    std::vector<std::string> seen(8, "not called");
    std::vector<std::thread> threads;
    for (std::string& s : seen) threads.emplace_back([&s] { s = load(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(seen, std::vector<std::string>(8, ""));

    CURL* handle = easy_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 2000L), CURLE_OK);
    EXPECT_NE(easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "no-such-scheme"), CURLE_OK);
    long status = -1;
    EXPECT_EQ(easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 0);
    curl_slist* list = slist_append(nullptr, "Accept:");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "Accept:");
    slist_free_all(list);
    easy_cleanup(handle);
    EXPECT_STREQ(easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace zandrel::util::curl
