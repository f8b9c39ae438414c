#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "core/commands.hpp"
#include "core/private_files.hpp"
#include "core_fixture.hpp"
#include "platform/browser_launcher.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http.hpp"
#include "util/files.hpp"

namespace zandrel::testing {
namespace {

using commands::Context;
using commands::Table;

class RecordingLauncher : public platform::BrowserLauncher {
public:
    std::vector<std::string> opened;
    bool has_default_browser() override { return true; }
    std::vector<std::string> candidates() override { return {}; }
    bool exists(const std::string&) override { return false; }
    void start(const std::string&, const std::string&) override {}
    bool refuse = false;  // no browser could be started
    bool system_open(const std::string& url) override {
        if (refuse) return false;
        opened.push_back(url);
        return true;
    }
};

class Loop : public commands::ServingLoop {
public:
    explicit Loop(int* runs) : runs_(runs) {}
    void run() override { ++*runs_; }

private:
    int* runs_;
};

class CommandsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        launcher = std::make_shared<RecordingLauncher>();
        platform::set_browser_launcher(launcher);
    }
    void TearDown() override {
        platform::set_browser_launcher(nullptr);
        CoreTest::TearDown();
    }
    int run(const std::vector<std::string>& args, const Table& table) {
        out.str("");
        err.str("");
        return commands::run_with(args, table, out, err, in, dir / "config.ini", false);
    }
    std::vector<std::string> out_lines() const {
        std::vector<std::string> v;
        std::istringstream s(out.str());
        for (std::string l; std::getline(s, l);) v.push_back(l);
        return v;
    }

    std::shared_ptr<RecordingLauncher> launcher;
    std::ostringstream out, err;
    std::istringstream in;
};

TEST_F(CommandsTest, WordsAndFlags) {
    // Which task runs, as "word" or "serve", and the flags it saw.
    std::string ran;
    Table table;
    for (auto w : commands::kWords) {
        table.set(w, [&ran, w](Context& ctx) {
            ran = std::string(w);
            for (const char* f : {"--auto", "--full", "--no-browser"})
                if (ctx.has_flag(f)) ran += std::string(" ") + f;
            return 7;
        });
    }
    table.set_serve([&ran](config::Config&) {
        ran = "serve";
        return std::unique_ptr<commands::ServingLoop>();
    });
    struct Case {
        std::vector<std::string> args;
        std::string ran;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, "serve", 0},
        {{"serve"}, "serve", 0},
        {{"Serve"}, "serve", 0},
        {{"INSTALL"}, "serve", 0},
        {{"help"}, "serve", 0},
        {{"--no-browser"}, "serve", 0},
        {{"install", "x", "--auto"}, "install --auto", 7},
        {{"install"}, "install", 7},
        {{"open"}, "open", 7},
        {{"tallytdl"}, "tallytdl", 7},
        {{"shortcut"}, "shortcut", 7},
        {{"udfprobe", "Co", "2024-04-01"}, "udfprobe", 7},
        {{"version"}, "version", 7},
        {{"companies"}, "companies", 7},
        {{"sync", "--full"}, "sync --full", 7},
        {{"ask", "--no-browser"}, "ask --no-browser", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ran.clear();
        EXPECT_EQ(run(c.args, table), c.status);
        EXPECT_EQ(ran, c.ran);
    }
    EXPECT_THROW(table.set("serve", [](Context&) { return 0; }), std::invalid_argument);
}

TEST_F(CommandsTest, WordsOfLaterWorkSayTheyAreNotAvailable) {
    Table table;
    for (std::string w : {"install", "tallytdl", "shortcut", "udfprobe", "companies", "sync", "ask"}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(run({w}, table), 1);
        EXPECT_EQ(err.str(), "Kivo AI: '" + w + "' is not available in this build yet.\n");
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(run({}, table), 1);
    EXPECT_EQ(err.str(), "Kivo AI: the local web server is not available in this build yet.\n");
}

// Every word reads config.ini, so each protects a key still in clear there
// before it runs, as the serving start does; the word still reads the key.
TEST_F(CommandsTest, EveryWordProtectsAClearKeyBeforeItRuns) {
    for (std::string w : {"companies", "sync", "ask", "udfprobe", "install", "version"}) {
        SCOPED_TRACE(w);
        dir.write("config.ini", "[ai]\napi_key = sk-ant-clear-key\n");
        Table table;
        std::string read;
        if (w != "version")
            table.set(w, [&read](Context& ctx) {
                read = ctx.cfg.api_key.get();
                return 0;
            });
        EXPECT_EQ(run({w}, table), 0);
        std::string text = *util::read_file(dir / "config.ini");
        EXPECT_EQ(text.find("sk-ant-clear-key"), std::string::npos) << text;
        EXPECT_NE(text.find("dpapi:"), std::string::npos) << text;
        EXPECT_NE(out.str().find("[settings] AI API key in config.ini is now encrypted"), std::string::npos) << out.str();
        if (w != "version") { EXPECT_EQ(read, "sk-ant-clear-key"); }
    }
}

TEST_F(CommandsTest, VersionAndOpen) {
    Table table;
    EXPECT_EQ(run({"version"}, table), 0);
    EXPECT_EQ(out.str(), "Kivo AI 1.3 (compiled)  folder: " + dir.path().string() + "\n");
    dir.write("config.ini", "[server]\nport = 9999\n[tally]\nport = abc\n");
    EXPECT_EQ(run({"open"}, table), 0);
    EXPECT_EQ(launcher->opened, std::vector<std::string>{"http://localhost:9999/"});
    // The settings' warnings come first, before the task's own output.
    EXPECT_EQ(out_lines(), std::vector<std::string>{"  !! config.ini [tally] port = 'abc' is not a number - using 9000"});
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));

    // No browser at all: said, and the status says it failed.
    launcher->refuse = true;
    EXPECT_EQ(run({"open"}, table), 1);
    EXPECT_EQ(err.str(), "Kivo AI: no browser could be opened - open http://localhost:9999/ in a browser yourself.\n");
}

// A person reads the message alone, never a C++ type name.
TEST_F(CommandsTest, LoadErrorEndsWithStatusOne) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host = x\n", "config.ini line 1: a setting before the first [section]: 'host = x'"},
        {"[tally\nport = 9000\n", "config.ini line 1: a [section] heading without its closing \"]\": '[tally'"},
        {"[server]\nport = 1\n[tally\n", "config.ini line 3: a [section] heading without its closing \"]\": '[tally'"},
    };
    for (const auto& [ini, message] : cases) {
        dir.write("config.ini", ini);
        EXPECT_EQ(run({"version"}, Table()), 1) << ini;
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "Kivo AI stopped - " + message + "\n");
    }
    dir.write("config.ini", "[server]\nport = 8765\n");
    Table table;
    table.set("sync", [](Context&) -> int { throw std::runtime_error("the copy could not be opened"); });
    EXPECT_EQ(run({"sync"}, table), 1);
    EXPECT_EQ(err.str(), "Kivo AI stopped - the copy could not be opened\n");
}

TEST_F(CommandsTest, ServingPath) {
    int runs = 0;
    std::function<void()> fail;
    Table table;
    table.set_serve([&](config::Config&) -> std::unique_ptr<commands::ServingLoop> {
        if (fail) fail();
        return std::make_unique<Loop>(&runs);
    });
    const std::string sep(60, '=');

    // Port taken by an older Kivo AI (it answers /api/status as Kivo AI does):
    // the block, status 0, no banner, no browser, no loop.
    fail = [] { throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind"); };
    {
        LoopbackHttp old_kivo([](const LoopbackHttp::Request& r) {
            if (r.target != "/api/status") return LoopbackHttp::Reply::status(404);
            return LoopbackHttp::Reply::ok(R"({"version": "1.2", "tally_url": "x", "sync": {}})", "application/json");
        });
        const std::string port = std::to_string(old_kivo.port());
        dir.write("config.ini", "[server]\nport = " + port + "\n");
        EXPECT_EQ(run({}, table), 0);
        EXPECT_EQ(out_lines(), (std::vector<std::string>{
                                   sep, "  !! Port " + port + " is ALREADY running Kivo AI (maybe an old version).",
                                   "  Close all old 'Kivo AI Server' / runner windows,",
                                   "  (or end runner.exe in Task Manager), then run this file again.", sep}));
        EXPECT_TRUE(launcher->opened.empty());
        EXPECT_EQ(runs, 0);
    }
    // Taken by another program (a web page, or nothing that answers HTTP):
    // it is not called Kivo AI, the setting that moves Kivo AI is named, and
    // the start failed (status 1).
    {
        LoopbackHttp other([](const LoopbackHttp::Request&) { return LoopbackHttp::Reply::ok("<html>XAMPP</html>", "text/html"); });
        for (int port : {other.port(), free_port()}) {
            dir.write("config.ini", "[server]\nport = " + std::to_string(port) + "\n");
            EXPECT_EQ(run({}, table), 1);
            EXPECT_EQ(out_lines(), (std::vector<std::string>{
                                       sep, "  !! Port " + std::to_string(port) + " is in use by another program, not by Kivo AI.",
                                       "  Close that program, or give Kivo AI another port in config.ini:",
                                       "  [server] port = (a free number from 1024 to 65535), then run this file again.", sep}));
            EXPECT_TRUE(launcher->opened.empty());
            EXPECT_EQ(runs, 0);
        }
    }
    std::filesystem::remove(dir.path() / "config.ini");

    // Any other failure to start is an error.
    fail = [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "bind"); };
    EXPECT_EQ(run({"serve"}, table), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("bind"), std::string::npos);

    // Started: the banner, the browser on the address, the loop.
    fail = nullptr;
    EXPECT_EQ(run({}, table), 0);
    EXPECT_EQ(out_lines(), (std::vector<std::string>{
                               sep, "  Kivo AI v1.3 is running:  http://localhost:8765",
                               "  Kivo AI - Your AI assistant for Tally",
                               "  Tally: http://localhost:9000   |   Model: claude-sonnet-5",
                               "  !! AI is not set up - in config.ini [ai] put: api_key = your Anthropic API key (or set ANTHROPIC_API_KEY)",
                               "  To stop, close this window (or press Ctrl+C)", sep}));
    EXPECT_EQ(launcher->opened, std::vector<std::string>{"http://localhost:8765"});
    EXPECT_EQ(runs, 1);

    EXPECT_EQ(run({"anything", "--no-browser"}, table), 0);
    EXPECT_EQ(launcher->opened.size(), 1u);
    EXPECT_EQ(runs, 2);
}

TEST_F(CommandsTest, BannerAiLine) {
    struct Case {
        std::string ini;
        std::optional<std::string> line;
    };
    ::unsetenv("ANTHROPIC_API_KEY");
    const std::vector<Case> cases = {
        {"[ai]\nproxy_url = https://relay.example.com:8443/v1/messages\n", "  AI: Kivo AI server (relay.example.com:8443)"},
        {"[ai]\nproxy_url = https://h?x=1\napi_key = k\n", "  AI: Kivo AI server (h)"},
        {"[ai]\nproxy_url = relay-without-scheme\n", "  AI: Kivo AI server ()"},
        {"[ai]\napi_key = k\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        config::Config cfg = load(c.ini);
        auto lines = commands::banner_lines(cfg);
        if (c.line) {
            ASSERT_EQ(lines.size(), 7u);
            EXPECT_EQ(lines[4], *c.line);
        } else {
            EXPECT_EQ(lines.size(), 6u);
            EXPECT_EQ(lines[4], "  To stop, close this window (or press Ctrl+C)");
        }
    }
}

// The data folder holds the books: at the start of every word an existing
// one is narrowed to its user, and what the program makes afterwards is too.
TEST_F(CoreTest, BooksAreKeptPrivateFromTheStart) {
    namespace fs = std::filesystem;
    const fs::path data = config::data_dir();
    const fs::path copy = dir.write(fs::relative(data / "Demo.db", dir.path()).string(), "x");
    const fs::path item = dir.write(fs::relative(data / "json_inbox" / "1.json", dir.path()).string(), "{}");
    for (const auto& p : {data, data / "json_inbox"}) fs::permissions(p, fs::perms(0755));
    for (const auto& p : {copy, item}) fs::permissions(p, fs::perms(0644));
    const auto before = fs::perms(0022);
    const mode_t old_mask = ::umask(static_cast<mode_t>(before));
    commands::keep_books_private();
    fs::create_directories(data / "mobile");
    util::write_atomic(data / "mobile" / "entries.json", "[]");
    ::umask(old_mask);
    const auto user_folder = fs::perms::owner_all;
    const auto user_file = fs::perms::owner_read | fs::perms::owner_write;
    for (const auto& p : {data, data / "json_inbox", data / "mobile"})
        EXPECT_EQ(fs::status(p).permissions(), user_folder) << p;
    for (const auto& p : {copy, item, data / "mobile" / "entries.json"})
        EXPECT_EQ(fs::status(p).permissions(), user_file) << p;
}

}  // namespace
}  // namespace zandrel::testing
