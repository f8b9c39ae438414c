#pragma once
// The benches have no relay server, and a phone's request is answered only
// for a phone this PC paired: the relay's list of paired phones is answered
// here with the bench's one phone, an owner.
#include "core/config.hpp"
#include "mobile/mobile.hpp"
#include "util/json.hpp"

namespace bench {

inline zandrel::Json bench_phone() { return {{"id", "bench"}, {"name", "Bench"}, {"role", "owner"}}; }

inline void pair_bench_phone(zandrel::config::Config& cfg, zandrel::mobile::Mobile& mob) {
    if (cfg.ai_proxy_url.get().empty()) cfg.ai_proxy_url = "http://127.0.0.1:9";
    mob.relay_transport = [](const zandrel::util::http::Request&) {
        zandrel::util::http::Response r;
        r.status = 200;
        r.body = zandrel::util::dump(zandrel::Json{{"ok", true}, {"devices", zandrel::Json::array({bench_phone()})}});
        return r;
    };
}

}  // namespace bench
