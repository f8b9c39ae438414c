#pragma once
// One auto-open test's world: a program folder of its own (config.ini with a
// free Tally port), the fake desktop with its drives, a small application
// over a Syncer, and the opener with short pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "fakes/demo_books.hpp"
#include "setup/fake_desktop.hpp"
#include "setup/tallyopen.hpp"
#include "support/fake_app.hpp"
#include "support/free_port.hpp"
#include "support/tempdir.hpp"
#include "util/files.hpp"

namespace zandrel::testing {

struct OpenEnv {
    TempDir dir;
    int port = free_port();
    std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>(dir / "drives");
    DesktopRestore restore_desktop;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<FakeApp> app;
    std::unique_ptr<tallyopen::TallyOpener> opener;

    OpenEnv() {
        std::filesystem::create_directories(dir / "prog" / "web");
        config::set_base_dir(dir / "prog");
        std::ofstream(dir / "prog" / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << port << "\ntimeout = 5\n";
        cfg = std::make_unique<config::Config>(dir / "prog" / "config.ini");
        app = std::make_unique<FakeApp>(*cfg);
        platform::set_desktop(desk);
        desk->tally_options = {"--port", std::to_string(port), "--delay-ms", "400", "--companies", "2"};
        opener = std::make_unique<tallyopen::TallyOpener>(*app);
        opener->poll_seconds = 0.2;
        opener->partial_seconds = 1;
    }
    ~OpenEnv() {
        opener.reset();
        app.reset();
        config::set_base_dir({});
    }

    // The two demo companies the fake Tally serves, as /LOAD:10000 and 10001.
    static std::string company(int i) { return fakes::demo_company_name(i); }
    static Json numbers() { return Json{{company(0), "10000"}, {company(1), "10001"}}; }

    // tally.exe in its first usual place, C:\TallyPrime.
    std::string install_tally() {
        auto folder = desk->drive('C') / "TallyPrime";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "tally.exe") << "MZ";
        return util::path_text(folder / "tally.exe");
    }

    // A settings file as a user may have left it (values not checked).
    void write_settings(const Json& over) {
        Json s = tallyopen::defaults();
        for (auto& [k, v] : over.items()) s[k] = v;
        util::write_json_state(tallyopen::settings_file(), s);
    }

    // The fake Tally told how to behave.
    void tally_mode(const std::string& mode) {
        desk->tally_options.push_back("--mode");
        desk->tally_options.push_back(mode);
    }
    std::string args_file() {
        auto p = util::path_text(dir / "tally-args.txt");
        desk->tally_options.push_back("--args-file");
        desk->tally_options.push_back(p);
        return p;
    }

    // A pass on a thread of its own against a Tally that never answers,
    // returned once it is under way.
    std::future<tallyopen::OpenResult> silent_pass(int wait_seconds, const std::string& reason) {
        install_tally();
        tally_mode("silent");
        write_settings({{"numbers", numbers()}, {"wait_seconds", wait_seconds}});
        auto pass = std::async(std::launch::async, [this, reason] { return opener->run(reason); });
        while (!opener->running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pass;
    }

    std::vector<std::string> log_texts() const {
        std::vector<std::string> out;
        const Json st = opener->state();
        for (const auto& e : st["log"]) out.push_back(e["text"].get<std::string>());
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& t : log_texts())
            if (t == text) return true;
        return false;
    }
};

}  // namespace zandrel::testing
