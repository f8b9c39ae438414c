#pragma once
// The sync engine's test setting: a scripted Tally, a data folder of its own,
// the engine's log lines, and a clock the test sets.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../store/fixture.hpp"
#include "fake_tally.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"

namespace zandrel::testing {

inline int days(const std::string& a, const std::string& b) {
    return util::days_between(*util::parse_iso(a), *util::parse_iso(b)) + 1;
}

struct Env {
    TempDir t;
    std::shared_ptr<FakeTally> tally = std::make_shared<FakeTally>();
    sync::SyncSettings cfg;
    std::mutex mu;  // the change watch logs from a thread of its own
    std::vector<std::string> lines;
    std::unique_ptr<sync::Syncer> syncer;
    util::Clock saved_clock = util::clock();
    Env() {
        store::set_data_dir(t.path());
        syncer = std::make_unique<sync::Syncer>(
            [this] { return cfg; },
            [this](const std::string& l) {
                std::lock_guard lk(mu);
                lines.push_back(l);
            },
            tally);
    }
    ~Env() {
        syncer.reset();  // the work behind its runs ends in this data folder
        store::set_data_dir({});
        util::clock() = saved_clock;
    }
    bool logged(const std::string& part) {
        std::lock_guard lk(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

inline void set_clock(double seconds) {
    util::clock() = [seconds] {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    };
}

// A syncer whose company sync is scripted.
struct ScriptedSyncer : sync::Syncer {
    using sync::Syncer::Syncer;
    std::function<sync::CompanySyncResult(const tally::TallyCompanyRecord&)> each;
    sync::CompanySyncResult sync_company(const tally::TallyCompanyRecord& info, bool, bool) override {
        return each(info);
    }
};

inline std::vector<tally::VoucherRecord> daily_book(const std::string& from, int n) {
    std::vector<tally::VoucherRecord> out;
    auto d = *util::parse_iso(from);
    for (int i = 0; i < n; ++i) {
        std::string date = util::to_iso(util::add_days(d, i));
        out.push_back(voucher("g" + std::to_string(i), date, "Sales", "Ravi", {line("Ravi", 100 + i), line("Sales", -100 - i)},
                              {}, i + 1));
    }
    return out;
}

}  // namespace zandrel::testing
