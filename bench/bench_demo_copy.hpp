#pragma once
// A local copy of demo books for the benches that measure work on synced
// books: the books made, served by the Tally simulator, and synced into a
// data folder of the bench's own, which is removed at the end unless KEEP is
// set in the environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_clock.hpp"
#include "core/config.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"

namespace bench {

class DemoCopy {
public:
    DemoCopy(const std::string& name, std::size_t vouchers)
        : dir_(std::filesystem::temp_directory_path() / ("kivo-bench-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        auto t0 = Clock::now();
        zandrel::fakes::DemoOptions opt;
        opt.vouchers = vouchers;
        opt.years = 2;
        sim_ = std::make_unique<zandrel::fakes::TallySimulator>(zandrel::fakes::make_demo_books(opt));
        company = zandrel::fakes::demo_company_name(0);
        std::printf("demo books of %zu vouchers made in %.0f ms\n", vouchers, ms_since(t0));

        zandrel::config::set_base_dir(dir_);
        {
            std::FILE* f = std::fopen((dir_ / "config.ini").c_str(), "w");
            std::fprintf(f, "[tally]\nhost = 127.0.0.1\nport = %d\n", sim_->port());
            std::fclose(f);
        }
        cfg = std::make_unique<zandrel::config::Config>(dir_ / "config.ini", [](const std::string&) {});
        zandrel::store::set_data_dir(zandrel::config::data_dir());
        auto t1 = Clock::now();
        syncer = std::make_shared<zandrel::sync::Syncer>(*cfg, [](const std::string&) {});
        syncer->sync_all(true);
        std::printf("synced into a copy in %.0f ms\n", ms_since(t1));
    }
    ~DemoCopy() {
        if (std::getenv("KEEP")) {
            std::printf("copy kept in %s\n", dir_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    DemoCopy(const DemoCopy&) = delete;
    DemoCopy& operator=(const DemoCopy&) = delete;

    std::string company;
    std::unique_ptr<zandrel::config::Config> cfg;
    std::shared_ptr<zandrel::sync::Syncer> syncer;

private:
    std::filesystem::path dir_;
    std::unique_ptr<zandrel::fakes::TallySimulator> sim_;
};

}  // namespace bench
