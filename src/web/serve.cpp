#include "web/serve.hpp"

#include <csignal>

#include "core/appsettings.hpp"
#include "features/features.hpp"
#include "features/group.hpp"
#include "mobile/mobile.hpp"
#include "mobile/services.hpp"
#include "posting/billphoto.hpp"
#include "reminders/autoremind.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

// The phone's requests answer from the same services as the PC's pages: bill
// photos by the bill-photo reader, the group figures by the dashboard and the
// cash flow by the forecast. A service already set (by a test) is kept.
void plug_phone_services() {
    auto svc = mobile::phone_services();
    if (!svc.billphoto_read)
        svc.billphoto_read = [](App& app, const std::string& company, const std::string& image,
                                const std::string& type, const std::string& who) {
            return billphoto::read(app, company, image, type, who);
        };
    if (!svc.group_dashboard)
        svc.group_dashboard = [](const std::vector<std::string>& companies) { return group::dashboard(companies); };
    if (!svc.cash_forecast)
        svc.cash_forecast = [](App& app, const std::string& company, int weeks) {
            return features::cash_forecast(app, company, weeks);
        };
    mobile::set_phone_services(std::move(svc));
}

}  // namespace

std::unique_ptr<Serving> start_serving(config::Config& cfg, bool background, LogFn log) {
    if (!log) log = console_log;
    // Writes to a connection the client has closed must fail, not kill.
    std::signal(SIGPIPE, SIG_IGN);
    auto s = std::make_unique<Serving>();
    s->app = std::make_unique<App>(cfg, log);
    try {
        appsettings::migrate_secrets(cfg, log);
    } catch (const std::exception& e) {
        log(std::string("[settings] ") + e.what());
    }
    s->routes = std::make_unique<Routes>(*s->app, RouteOptions{config::web_dir(), config::data_dir()});
    ServerOptions opts;
    opts.host = cfg.server_host.get();
    opts.port = cfg.server_port.get();
    opts.server_name = std::string("Kivo-AI/") + config::kVersion;
    opts.before_body = [app = s->app.get()](Exchange& ex) { return inbox_gate(*app, ex); };
    s->server = std::make_unique<HttpServer>(opts, s->routes->handler());
    s->routes->set_bound(opts.host, s->server->port());
    if (background) {
        // Each copy's read state ready before its first question.
        s->app->warm_up();
        s->app->start_auto_sync();
        s->app->start_daily_scheduler();
        plug_phone_services();
        s->app->mobile->start();
        s->app->autorem->start();
    }
    return s;
}

std::unique_ptr<commands::ServingLoop> serve_start(config::Config& cfg) { return start_serving(cfg, true); }

}  // namespace zandrel::web
