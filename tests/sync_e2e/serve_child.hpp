#pragma once
// `runner serve` in a folder of its own over a Tally simulator, for the tests
// that post through the program's own routes and stop or kill it between.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "sync_e2e/e2e_support.hpp"

namespace zandrel::e2e {

// The program with the Tally client's time-out of `tally_timeout` seconds.
class ServeChild {
public:
    ServeChild(const std::filesystem::path& folder, std::uint16_t tally_port, int tally_timeout)
        : child_(folder, tally_port), port_(zandrel::testing::free_port()) {
        std::ofstream(folder / "config.ini", std::ios::app)
            << "timeout = " << tally_timeout << "\n\n[sync]\ninterval_minutes = 0\n\n[server]\nhost = 127.0.0.1\nport = "
            << port_ << "\n";
    }
    // Starts the program and waits until it answers.
    void start() {
        pid_ = child_.start({"serve", "--no-browser"});
        for (int i = 0; i < 600; ++i) {
            try {
                if (zandrel::testing::json_request(port_, "GET", "/api/status", Json(), 2000).status == 200) return;
            } catch (const std::exception&) {
                // Not listening yet.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the server did not answer:\n" << child_.err();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        child_.wait();
    }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::filesystem::path data_dir() const { return child_.data_dir(); }
    Json call(const std::string& path, const Json& body, int timeout_ms = 30000) {
        zandrel::testing::RawReply r;
        try {
            r = zandrel::testing::json_request(port_, "POST", path, body, timeout_ms);
        } catch (const std::exception& e) {
            return Json{{"error", e.what()}};  // the program is gone
        }
        return r.status == 200 ? Json::parse(r.body) : Json{{"status", r.status}};
    }
    Json get(const std::string& target) { return zandrel::testing::json_call(port_, "GET", target); }
    // A receipt in cash from `debtor` on 10 June 2024 drafted on the entry
    // page, numbered when `number` is given, with `reference` when given;
    // the whole reply.
    Json draft_receipt(const std::string& debtor, const std::string& narration, double amount, const std::string& number,
                       const std::string& reference = "", const std::string& date = "2024-06-10") {
        Json body = Json{{"voucher_type", "Receipt"}, {"date", date}, {"narration", narration},
                         {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
        if (!number.empty()) body["voucher_number"] = number;
        if (!reference.empty()) body["reference"] = reference;
        Json r = call("/api/entry/draft_voucher", body);
        EXPECT_TRUE(r.value("ok", false)) << r;
        return r;
    }
    // A receipt of ₹1.50 in cash drafted on the entry page with the number,
    // date and party of `known` (a voucher the books hold with another
    // amount); its draft id, "" when it was refused.
    std::string draft_numbered_like(const fakes::Voucher& known, const std::string& narration) {
        Json body = Json{{"voucher_type", "Receipt"}, {"date", known.date}, {"narration", narration}, {"voucher_number", known.vno},
                         {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", 1.5}},
                                                Json{{"ledger", known.party}, {"side", "cr"}, {"amount", 1.5}}})}};
        Json r = call("/api/entry/draft_voucher", body);
        EXPECT_EQ(r["ok"], true) << r;
        return r.value("draft", Json::object()).value("id", std::string());
    }
    // A sync that ran to its end (one the program started itself is waited for).
    void sync() {
        for (int i = 0; i < 240; ++i) {
            Json r = call("/api/sync", Json::object(), 300000);
            if (r.value("ok", false)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        FAIL() << "no sync ran";
    }

private:
    RunnerChild child_;
    int port_;
    pid_t pid_ = -1;
};

// A posted receipt of the simulator's first company with a party and a
// voucher number; one without a number when the books hold none.
inline fakes::Voucher numbered_receipt(fakes::TallySimulator& sim) {
    fakes::Voucher known;
    sim.with_books([&](fakes::Books& books) {
        for (const auto& v : books.companies[0].vouchers)
            if (v.vtype == "Receipt" && v.posted() && !v.party.empty() && !v.vno.empty()) {
                known = v;
                break;
            }
    });
    return known;
}

// The vouchers of the simulator's first company whose narration holds `narration`.
inline int vouchers_holding(const fakes::TallySimulator& sim, const std::string& narration) {
    int n = 0;
    const fakes::Books books = sim.books();
    for (const auto& v : books.companies[0].vouchers) n += v.narration.find(narration) != std::string::npos;
    return n;
}

}  // namespace zandrel::e2e
