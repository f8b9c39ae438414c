#include <gtest/gtest.h>

#include <set>

#include "core/browser.hpp"

namespace zandrel::testing {
namespace {

class FakeLauncher : public platform::BrowserLauncher {
public:
    bool default_browser = false;
    bool system_ok = true;
    std::vector<std::string> cands;
    std::set<std::string> present, unstartable;
    std::vector<std::string> looked, started, system_opened;

    bool has_default_browser() override { return default_browser; }
    std::vector<std::string> candidates() override { return cands; }
    bool exists(const std::string& p) override {
        looked.push_back(p);
        return present.count(p) > 0;
    }
    void start(const std::string& exe, const std::string& url) override {
        if (unstartable.count(exe)) throw std::system_error(5, std::generic_category(), "denied");
        started.push_back(exe + " " + url);
    }
    bool system_open(const std::string& url) override {
        system_opened.push_back(url);
        return system_ok;
    }
};

const std::string kUrl = "http://localhost:8765/";

TEST(Browser, DefaultBrowserGoesStraightToTheSystem) {
    FakeLauncher f;
    f.default_browser = true;
    f.cands = {"C:\\chrome.exe"};
    f.present = {"C:\\chrome.exe"};
    EXPECT_TRUE(browser::open_url(kUrl, f));
    EXPECT_TRUE(f.looked.empty());
    EXPECT_EQ(f.system_opened, std::vector<std::string>{kUrl});
}

TEST(Browser, FirstStartableCandidateWins) {
    FakeLauncher f;
    f.cands = {"C:\\a.exe", "C:\\folder", "chrome.exe", "C:\\b.exe", "C:\\c.exe"};
    f.present = {"C:\\folder", "chrome.exe", "C:\\b.exe", "C:\\c.exe"};
    f.unstartable = {"C:\\folder"};
    EXPECT_TRUE(browser::open_url(kUrl, f));
    // The relative candidate is never looked at, let alone started.
    EXPECT_EQ(f.looked, (std::vector<std::string>{"C:\\a.exe", "C:\\folder", "C:\\b.exe"}));
    EXPECT_EQ(f.started, std::vector<std::string>{"C:\\b.exe " + kUrl});
    EXPECT_TRUE(f.system_opened.empty());
}

TEST(Browser, NothingFoundFallsBackToTheSystem) {
    FakeLauncher f;
    f.cands = {"C:\\a.exe"};
    f.system_ok = false;
    EXPECT_FALSE(browser::open_url(kUrl, f));
    EXPECT_EQ(f.system_opened, std::vector<std::string>{kUrl});
}

TEST(Browser, WindowsCandidates) {
    std::map<std::string, std::string> env = {{"ProgramFiles", "D:\\PF\\"}};
    auto get = [&](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(platform::windows_browser_candidates(get),
              (std::vector<std::string>{
                  "D:\\PF\\Google\\Chrome\\Application\\chrome.exe",
                  "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                  "Google\\Chrome\\Application\\chrome.exe",
                  "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                  "D:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
                  "D:\\PF\\Mozilla Firefox\\firefox.exe",
                  "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe",
              }));
    env["ProgramFiles(x86)"] = "";  // set but empty: used as it is
    EXPECT_EQ(platform::windows_browser_candidates(get)[1], "Google\\Chrome\\Application\\chrome.exe");
}

}  // namespace
}  // namespace zandrel::testing
