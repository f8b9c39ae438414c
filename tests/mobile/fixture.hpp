#pragma once
// A shop for the phone companion's tests: a data folder with the copies of
// some companies, the relay server fake, and the App (its Tally on a port
// where nothing listens unless a test starts the simulator there).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fakes/relay_fake.hpp"
#include "mobile/identity.hpp"
#include "mobile/mobile.hpp"
#include "platform/data_protection.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "receivables/books.hpp"
#include "store/db.hpp"
#include "support/free_port.hpp"
#include "util/files.hpp"
#include "web/app.hpp"

namespace zandrel::testing {

struct PhoneShop {
    Books b;
    zandrel::testing::RelayFake relay;
    std::unique_ptr<zandrel::config::Config> cfg;
    std::unique_ptr<zandrel::web::App> app;
    zandrel::mobile::Mobile* mob = nullptr;
    std::mutex mu;
    std::vector<std::string> lines;
    int tally_port;

    // `companies`: copies made of the hand-made books under these names.
    // `tally`: the port of a running Tally simulator (0: nothing listens).
    explicit PhoneShop(const std::vector<std::string>& companies = {"Co"}, int tally = 0)
        : tally_port(tally ? tally : zandrel::testing::free_port()) {
        zandrel::platform::set_data_protection(zandrel::platform::make_file_key_protection(b.dir / "keys"));
        zandrel::mobile::forget_installation_identity();
        b.ledger("Cash", "Cash-in-Hand");
        b.ledger("Ravi Traders", "Sundry Debtors", 52000);
        b.ledger("Shyam Retail", "Retail Debtors", 1000);
        b.ledger("Mohan Supplies", "Sundry Creditors", -3000);
        b.ledger("HDFC Bank", "Bank Accounts", 10000);
        b.meta("last_sync", "2026-05-20 09:00:00");
        b.dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(tally_port) + "\n");
        cfg = std::make_unique<zandrel::config::Config>(b.dir / "config.ini", [](const std::string&) {});
        zandrel::store::set_data_dir(zandrel::config::data_dir());
        for (const auto& c : companies) install(c);
        cfg->ai_proxy_url = relay.url() + "/v1/messages";
        app = std::make_unique<zandrel::web::App>(*cfg, [this](const std::string& l) {
            std::lock_guard g(mu);
            lines.push_back(l);
        });
        mob = app->mobile.get();
    }
    ~PhoneShop() {
        app.reset();
        zandrel::platform::set_data_protection(nullptr);
        zandrel::mobile::forget_installation_identity();
    }
    // The hand-made books as the copy of `company`.
    void install(const std::string& company) {
        b.meta("company", company);
        b.db();
        auto target = zandrel::store::db_path(company);
        std::filesystem::remove(target);
        b.con.exec("VACUUM INTO '" + target.string() + "'");
    }
    // Pairs these phones with the relay as they are given: a phone request
    // takes its rights from the pairing, so a test's phone is paired first.
    void pair(std::initializer_list<zandrel::Json> devices) {
        for (const auto& d : devices) relay.pair_record(d);
    }
    void settings(const zandrel::Json& s) {
        zandrel::util::write_atomic(zandrel::config::data_dir() / "mobile_settings.json", zandrel::util::dump(s));
    }
    std::vector<std::string> log() {
        std::lock_guard g(mu);
        return lines;
    }
};

}  // namespace zandrel::testing
