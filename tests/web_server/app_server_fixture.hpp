#pragma once
// A real App behind a real server on 127.0.0.1 with a free port, its program
// folder a temporary one and Tally the simulator on small demo books: the
// ground the entry, quick-entry and posting route tests stand on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "support/app_server.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::testing {

inline fakes::Books small_demo_books(unsigned seed, std::size_t vouchers) {
    fakes::DemoOptions o;
    o.seed = seed;
    o.vouchers = vouchers;
    return fakes::make_demo_books(o);
}

class AppServer : public AppRoutesTest {
protected:
    AppServer(unsigned seed, std::size_t vouchers) : sim(small_demo_books(seed, vouchers)) {}
    explicit AppServer(fakes::Books books) : sim(std::move(books)) {}

    // Starts the program with `config_extra` after its Tally port and a sync
    // that never runs on its own; `page` (a file under web/) is the page the
    // routes serve. `gate` puts the posting inbox's check before each body.
    void start_server(const std::string& page, const std::string& page_html, const std::string& config_extra,
                      bool gate = false) {
        AppStart s;
        s.web_files = {{page, page_html}};
        s.config_ini = "[tally]\nport = " + std::to_string(sim.port()) + "\n[sync]\ninterval_minutes = 0\n" + config_extra;
        if (gate) s.before_body = [](web::App& app, web::Exchange& ex) { return web::inbox_gate(app, ex); };
        start_app(std::move(s));
        entries::set_log_dir(config::data_dir());
        company = sim.books().companies[0].name;
    }
    // Leaves the process-wide folders as a program started afresh has them,
    // so the next test of the same program does not write into this one's.
    void TearDown() override {
        stop_app();
        entries::set_log_dir({});
    }

    fakes::TallySimulator sim;
    std::string company;
};

}  // namespace zandrel::testing
