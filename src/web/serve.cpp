/*
 * Builds the web application from the inside out: the application object, the routes that refer to
 * it, then the server that calls the routes' handler. Background loops come last and only on
 * request, so a server that cannot be built throws before any of them runs. The caller gets the
 * assembled object and enters the request loop itself.
 */
#include "web/serve.hpp"

#include "confirm/ca.hpp"
#include "core/appsettings.hpp"
#include "maintenance/backup.hpp"
#include "mobile/mobile.hpp"
#include "platform/console.hpp"
#include "reminders/autoremind.hpp"
#include "setup/tallyopen.hpp"
#include "util/records_changed.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

std::unique_ptr<Serving> start_serving(config::Config& cfg, bool background, LogFn log) {
    if (!log) log = console_log;
    // Writes to a connection the client has closed must fail, not kill.
    platform::ignore_broken_pipes();
    auto s = std::make_unique<Serving>();
    s->app = std::make_unique<App>(cfg, log);
    try {
        appsettings::migrate_secrets(cfg, log);
    } catch (const std::exception& e) {
        // A failure here is logged and the start goes on, so the program still comes up with its
        // Settings page.
        log(std::string("[settings] ") + e.what());
    }
    s->routes = std::make_unique<Routes>(*s->app, RouteOptions{config::web_dir(), config::data_dir()});
    ServerOptions opts;
    opts.host = cfg.server_host.get();
    opts.port = cfg.server_port.get();
    opts.server_name = std::string("Kivo-AI/") + config::kVersion;
    // The gate holds a plain pointer to the application; it stays valid because Serving destroys
    // the server before the application.
    opts.before_body = [app = s->app.get()](Exchange& ex) { return inbox_gate(*app, ex); };
    opts.quick = Routes::quick;
    s->server = std::make_unique<HttpServer>(opts, s->routes->handler());
    // The port is asked of the server, so this must follow its construction.
    s->routes->set_bound(opts.host, s->server->port());
    if (background) {
        // Each copy's read state ready before its first question.
        s->app->warm_up();
        s->app->start_auto_sync();
        s->app->start_daily_scheduler();
        s->app->mobile->start();
        s->app->autorem->start();
        s->app->tallyopen->start();
        ca::start(*s->app, *s->app->mobile);
        // Changed records are backed up a few seconds later; the loop last.
        util::set_records_changed_hook([cfg = &s->app->cfg] { backup::soon(*cfg); });
        backup::start_auto(s->app->cfg, s->app->stop_event, s->app->log);
    }
    return s;
}

std::unique_ptr<commands::ServingLoop> serve_start(config::Config& cfg) { return start_serving(cfg, true); }

}  // namespace zandrel::web
