// The Tally address: its state, the step-by-step test of a typed address
// (Tally on this PC, on another PC of the office or on a rented server), and
// storing it so that every user of the shared Tally client moves at once.
#include <string>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

// A whole decimal number with an optional "+"; anything else (a fraction,
// letters, a number too large) reads as 0, which the input step refuses.
long whole_or_zero(const std::string& text) {
    return static_cast<long>(appsettings::detail::whole_number(text, false).value_or(0));
}

struct TypedAddress {
    std::string host;
    long port = 0;
};

// The host as typed, cleaned of a scheme, a path and a port after a colon
// (which wins over the port field).
TypedAddress read_address(const Json& body) {
    TypedAddress a;
    std::string host = util::trim(field_raw(body, "host"));
    for (const char* scheme : {"http://", "https://"})
        if (host.rfind(scheme, 0) == 0) {
            host.erase(0, std::string(scheme).size());
            break;
        }
    host = host.substr(0, host.find('/'));
    std::string port_text = field_raw(body, "port");
    size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        port_text = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    a.host = host;
    a.port = whole_or_zero(port_text);
    return a;
}

// The address passes the rules config.ini's [tally] host and port are held to.
bool valid_input(const TypedAddress& a) {
    try {
        appsettings::checked_setting("tally", "host", a.host, {});
        appsettings::checked_setting("tally", "port", std::to_string(a.port), {});
        return true;
    } catch (const ValidationError&) {
        return false;
    }
}

std::vector<std::string> names_of(const std::vector<tally::TallyCompanyRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
}

}  // namespace

Json App::tally_conn() {
    auto& tally = syncer->tally();
    bool online = tally.ping();
    std::vector<std::string> companies;
    if (online) {
        try {
            companies = names_of(tally.companies());
        } catch (const std::exception&) {
            // The list only decorates the state shown; online stays what the
            // ping said and the list is empty.
        }
    }
    std::string host = cfg.tally_host.get();
    return Json{{"ok", true},          {"host", host},          {"port", cfg.tally_port.get()},
                {"online", online},    {"companies", companies}, {"internet", !is_local(host)}};
}

Json App::tally_test(const Json& body) {
    TypedAddress a = read_address(body);
    if (!valid_input(a))
        return Json{{"ok", false},
                    {"step", "input"},
                    {"error", "Please type the IP (or server name) and the port number, e.g. 103.21.58.10 and 9005"}};
    const int port = static_cast<int>(a.port);
    const std::string port_text = std::to_string(port);
    Json out{{"host", a.host}, {"port", port}, {"internet", !is_local(a.host)}};
    const bool save = field_truth(body, "save");
    bool saved = false;
    if (save && field_truth(body, "force")) {
        save_tally(a.host, port);
        out["saved"] = saved = true;
    }
    auto fail = [&](const char* step, const std::string& error) {
        out["ok"] = false;
        out["step"] = step;
        out["error"] = error;
        return out;
    };

    if (!resolve_host(a.host, port))
        return fail("name", "'" + a.host + "' could not be found. Check the IP / server name from your cloud provider.");

    switch (connect_port(a.host, port, port_test_timeout)) {
        case platform::ConnectOutcome::Open:
            break;
        case platform::ConnectOutcome::TimedOut:
            return fail("port", "No answer from " + a.host + ":" + port_text +
                                    ". The port is closed in the firewall - ask your cloud provider to open Tally's ODBC port " +
                                    port_text + " for your computer's internet IP.");
        case platform::ConnectOutcome::Failed:
            return fail("port", a.host + " refused port " + port_text +
                                    ". Tally is not running there on this port: open Tally with your company, and in F1 > "
                                    "Settings > Connectivity set 'TallyPrime acts as: Both', ODBC server: Yes, port " +
                                    port_text + ".");
    }
    out["port_open"] = true;

    std::vector<std::string> companies;
    try {
        tally::TallyClient client("http://" + a.host + ":" + port_text, tally_test_timeout);
        companies = names_of(client.companies());
    } catch (const TallyError& e) {
        return fail("tally", "The port is open, but Tally did not answer correctly: " + util::cp_cut(e.what(), 400));
    } catch (const tally::TallyTransportError& e) {
        // A Tally that accepted the connection and then went quiet or hung up
        // did not answer correctly either; the user gets the same step.
        return fail("tally", "The port is open, but Tally did not answer correctly: " +
                                 util::cp_cut(tally::transport_message(e), 400));
    }
    out["ok"] = true;
    out["companies"] = companies;
    if (companies.empty()) out["warning"] = "Tally answered, but no company is open. Open your company in Tally.";
    if (save && !saved) {
        save_tally(a.host, port);
        out["saved"] = true;
    }
    return out;
}

void App::save_tally(const std::string& host, int port) {
    // Both keys in one write: a refusal while a restore runs leaves neither.
    config::set_cfg(cfg.path, "tally", {{"host", host}, {"port", std::to_string(port)}});
    cfg.tally_host = host;
    cfg.tally_port = port;
    if (syncer->client) syncer->client->set_url(cfg.tally_url());
    if (auto forget = on_tally_moved.get()) forget();
    log("Tally address changed to " + cfg.tally_url());
}

std::map<std::string, tally::TallyCompanyRecord> App::live_companies() const {
    std::lock_guard<std::mutex> g(live_mu_);
    return live_companies_;
}

void App::set_live_companies(std::map<std::string, tally::TallyCompanyRecord> records) {
    std::lock_guard<std::mutex> g(live_mu_);
    live_companies_ = std::move(records);
}

}  // namespace zandrel::web
