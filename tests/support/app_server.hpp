#pragma once
// A real App behind a real server on 127.0.0.1 with a free port, its program
// folder a temporary one: the start and the stop every route test shares.
// A test program that uses it links the web layer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "support/tempdir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace zandrel::testing {

struct AppStart {
    // The text of config.ini in the program folder.
    std::string config_ini;
    // Files written under web/ before the routes start: name and text.
    std::vector<std::pair<std::string, std::string>> web_files{{"index.html", "<!doctype html><title>Kivo AI</title>"}};
    // Runs once the configuration is read and before the App starts: where a
    // test points the services' own folders and settings.
    std::function<void(config::Config&)> before_app;
    // The App's log lines; dropped when empty.
    std::function<void(const std::string&)> log;
    // Answers a request before its body is read (the posting inbox's check).
    std::function<bool(web::App&, web::Exchange&)> before_body;
};

class AppRoutesTest : public ::testing::Test {
protected:
    // Points the program folder at `dir`, writes the files and starts the App
    // and its server on a free port.
    void start_app(AppStart s) {
        config::set_base_dir(dir.path());
        for (const auto& [name, text] : s.web_files) dir.write("web/" + name, text);
        dir.write("config.ini", s.config_ini);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        if (s.before_app) s.before_app(*cfg);
        auto log = s.log ? std::move(s.log) : [](const std::string&) {};
        app = std::make_unique<web::App>(*cfg, std::move(log));
        routes = std::make_unique<web::Routes>(*app, web::RouteOptions{dir / "web", config::data_dir()});
        web::ServerOptions so{"127.0.0.1", 0};
        if (s.before_body)
            so.before_body = [this, gate = std::move(s.before_body)](web::Exchange& ex) { return gate(*app, ex); };
        server = std::make_unique<web::HttpServer>(so, routes->handler());
        routes->set_bound("127.0.0.1", server->port());
        server->start();
    }
    // Stops the server and the App and leaves the program folder as a program
    // started afresh has it, so the next test does not write into this one's.
    void stop_app() {
        server.reset();
        routes.reset();
        app.reset();
        config::set_base_dir({});
    }
    void TearDown() override { stop_app(); }

    TempDir dir;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::unique_ptr<web::Routes> routes;
    std::unique_ptr<web::HttpServer> server;
};

}  // namespace zandrel::testing
