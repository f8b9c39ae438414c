// The program's syncer, made from the configuration. Kept apart so that a
// program that makes its syncer over another Tally needs no configuration.
#include "core/config.hpp"
#include "sync/syncer.hpp"

namespace zandrel::sync {

namespace {
SyncSettings settings_of(const config::Config& cfg) {
    SyncSettings s;
    s.tally_url = cfg.tally_url();
    s.tally_timeout = cfg.tally_timeout.get();
    s.fast_sync = cfg.fast_sync.get();
    s.sync_from = cfg.sync_from.get();
    s.fy_start_month = cfg.fy_start_month.get();
    s.full_sync_hours = cfg.full_sync_hours.get();
    s.companies = cfg.companies.get();
    return s;
}

std::shared_ptr<tally::TallyClient> make_client(const config::Config& cfg) {
    return std::make_shared<tally::TallyClient>(cfg.tally_url(), cfg.tally_timeout.get());
}
}  // namespace

Syncer::Syncer(const config::Config& cfg, LogFn log_fn)
    : Syncer([&cfg] { return settings_of(cfg); }, std::move(log_fn), nullptr, make_client(cfg)) {
    api_ = client_api(client);
}

}  // namespace zandrel::sync
