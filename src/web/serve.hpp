#pragma once
// The start of the serving program: the application object, the start-up
// protection of stored secrets, the HTTP server bound to host and port of
// [server], and the background loops. The program entry prints the banner or
// the port-taken block, opens the browser and runs the request loop.
//
// Wiring (src/app/main.cpp): table.set_serve(zandrel::web::serve_start);
#include <memory>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "util/log.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

// A started web application. Members are destroyed in reverse order: the
// server stops (and waits for its connections) before the routes and the
// application go.
struct Serving : commands::ServingLoop {
    std::unique_ptr<App> app;
    std::unique_ptr<Routes> routes;
    std::unique_ptr<HttpServer> server;
    // The request loop on the calling thread, until the process ends.
    void run() override { server->serve_forever(); }
};

// In this order: App(cfg, log); migrate_secrets (a failure logged as
// "[settings] " and its text); the server bound to cfg's host and port (a
// failure thrown as std::system_error: std::errc::address_in_use for a taken
// port, before any background loop started); then, with `background`, the
// background loops ("auto-sync", "daily-mis", the phone companion's "kivo-z",
// "kivo-z-post" and notifier, the payment reminders). `log` empty: the console.
std::unique_ptr<Serving> start_serving(config::Config& cfg, bool background = true, LogFn log = {});

// The serving start for the command table.
std::unique_ptr<commands::ServingLoop> serve_start(config::Config& cfg);

}  // namespace zandrel::web
