#include "cctv/sync_hook.hpp"

#include "cctv/cctv.hpp"
#include "sync/syncer.hpp"

namespace zandrel::cctv {

void install_sync_hook() {
    sync::Syncer::set_watch_hook([](sync::Syncer& s, const std::string& name, Db& con,
                                    const store::RunVouchers* changed) {
        std::future<void> checkpoint;
        observe(name, con, std::nullopt, s.log, s.client.get(), changed, &checkpoint);
        if (checkpoint.valid()) s.keep_checkpoint(db_file(), std::move(checkpoint));
    });
    sync::Syncer::set_stage_hook([](sync::Syncer&, const std::string& name, const fs::path& stage) {
        return std::shared_ptr<void>(detail::start_early_picture(name, stage));
    });
}

}  // namespace zandrel::cctv
