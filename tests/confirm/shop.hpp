#pragma once
// A shop for the confirmation and accountant-link tests: a data folder with
// one company's copy (debtors and creditors with their vouchers), the relay
// server fake with its confirmation and accountant side, a small application
// and the phone companion's relay client over it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "confirm/ca.hpp"
#include "confirm/confirmation.hpp"
#include "core/config.hpp"
#include "fakes/relay_confirm.hpp"
#include "fakes/relay_fake.hpp"
#include "features/company_books.hpp"
#include "mobile/mobile.hpp"
#include "support/fake_app.hpp"
#include "support/restore.hpp"

namespace zandrel::testing {

class ConfirmShop {
public:
    explicit ConfirmShop(const std::string& company = "Shop") : name(company), books(company) {
        confirmation::reset_sync_throttle();
        ca::reset_state();
        books.db();
        folder.dir.write("config.ini", "[tally]\nport = 1\n");
        cfg = std::make_unique<config::Config>(folder.dir / "config.ini", [](const std::string&) {});
        app = std::make_unique<FakeApp>(*cfg);
        app->portal = relay.url();
        mob = std::make_unique<mobile::Mobile>(*app);
        mob->identity = [] { return agent::RelayIdentity{"test-machine", "test-licence"}; };
    }
    ~ConfirmShop() {
        // The link's push thread and the "ca-push" thread end at the stop
        // event; the relay client waits for them.
        app->stop_signal()->set();
        mob.reset();
        confirmation::reset_sync_throttle();
        ca::reset_state();
    }

    // A party ledger with its contact columns and a sale to it (debit) or a
    // purchase from it (credit) of `amount` on `date`.
    void party(const std::string& ledger, const std::string& parent, double amount, const std::string& email = "",
               const std::string& mobile = "", const std::string& gstin = "", const std::string& date = "2025-02-10") {
        books.ledger(ledger, parent, amount);
        books.con.prepare("UPDATE ledgers SET email=?, mobile=?, gstin=? WHERE name=?")
            .args(email, mobile, gstin, ledger)
            .run();
        if (amount != 0)
            books.voucher("v-" + ledger + date, date, amount > 0 ? "Sales" : "Purchase", std::abs(amount),
                          {{ledger, amount}, {amount > 0 ? "Sales" : "Purchase", -amount}});
        books.db();
    }

    ClockRestore clock;
    DataFolder folder;
    std::string name;
    CompanyBooks books;
    RelayFake relay;
    ConfirmRelay fake{relay};
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<FakeApp> app;
    std::unique_ptr<mobile::Mobile> mob;
};

}  // namespace zandrel::testing
