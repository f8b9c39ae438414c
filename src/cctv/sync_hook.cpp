#include "cctv/sync_hook.hpp"

#include <memory>
#include <optional>

#include "cctv/cctv.hpp"
#include "store/writers.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::cctv {

void install_sync_hook() {
    sync::Syncer::set_watch_hook([](sync::Syncer& s, const std::string& name,
                                    const store::RunVouchers* changed) -> sync::Syncer::WatchWork {
        auto announced = announce_observation();
        auto listed = changed ? std::make_shared<const store::RunVouchers>(*changed) : nullptr;
        // A client of its own: the next company's run may meanwhile count
        // its answer bytes on the syncer's.
        std::shared_ptr<tally::TallyClient> client;
        if (s.client) {
            client = std::make_shared<tally::TallyClient>(*s.client);
            client->set_on_bytes({});
        }
        return [&s, name, announced, listed, client](Db& copy, const std::function<void()>& read_done) {
            std::future<void> checkpoint;
            observe(name, copy, std::nullopt, s.log, client.get(), listed.get(), &checkpoint, read_done,
                    s.own_process);
            if (checkpoint.valid()) s.keep_behind(db_file(), std::move(checkpoint));
        };
    });
    // A log left by a process that ended with its sync is folded in while
    // this sync reads Tally and writes the copy, before the watch writes
    // again.
    sync::Syncer::set_start_hook([](sync::Syncer& s) { s.fold_left_log(db_file(), kLeftLogPages); });
    sync::Syncer::set_vouchers_hook([](sync::Syncer& s, const std::string& name, std::vector<std::string> guids) {
        return std::shared_ptr<void>(detail::start_early_reading(name, std::move(guids), s.own_process));
    });
    sync::Syncer::set_stage_hook([](sync::Syncer&, const std::string& name, const fs::path& stage) {
        return std::shared_ptr<void>(detail::start_early_picture(name, stage));
    });
}

}  // namespace zandrel::cctv
