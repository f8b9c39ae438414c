// The stored accountant link and the page's link, unlink and status.
#include <filesystem>
#include <mutex>

#include "confirm/ca.hpp"
#include "confirm/ca_state.hpp"
#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::ca {

namespace {


std::filesystem::path link_file() { return store::data_dir() / "ca_link.json"; }

}  // namespace

State& state() {
    static State s;
    return s;
}

void reset_state() {
    State& s = state();
    std::lock_guard g(s.mu);
    s.last_push = 0;
    s.error.clear();
    s.pushing = false;
}

bool pushing() { return state().pushing.load(); }

Json link_info() {
    auto text = util::read_file(link_file());
    if (!text) return Json::object();
    Json j = util::parse_or_discarded(*text);
    return j.is_object() ? j : Json::object();
}

void save(const Json& record) { util::write_json_state(link_file(), record); }

std::string client_name(core::AppContext& app) {
    const auto names = app.sync_engine()->synced_companies();
    return names.empty() ? std::string("Kivo AI client") : names.front();
}

Json link(core::AppContext& app, mobile::Mobile& relay, const Json& code_value) {
    const std::string code = util::upper(util::trim(util::json_text(code_value)));
    // Without a relay address the user reads what to set.
    if (relay.app.portal_url().empty()) throw ValidationError(core::AppContext::kNoServerAddress);
    Json body = Json::object();
    body["code"] = code;
    body["client"] = client_name(app);
    const Json reply = relay.call("/relay/pc/ca/link", body, 30);
    if (!reply.is_object() || !util::truthy(reply.value("ok", Json()))) {
        const Json e = reply.is_object() ? reply.value("error", Json()) : Json();
        throw ValidationError(e.is_string() && !e.get<std::string>().empty() ? e.get<std::string>() : core::AppContext::kServerNoAnswer);
    }
    if (!reply.contains("ca") || !reply["ca"].is_object())
        throw std::runtime_error("The Kivo AI server linked without naming the CA");
    Json record = Json::object();
    record["code"] = code;
    for (auto& [k, v] : reply["ca"].items()) record[k] = v;
    record["linked"] = util::to_iso(util::today_local());
    save(record);
    // The accountant sees the first summary right after linking.
    relay.spawn([&app, &relay] { push(app, relay); });
    return Json{{"ok", true}, {"ca", record}};
}

Json unlink(mobile::Mobile& relay) {
    try {
        relay.call("/relay/pc/ca/unlink", Json::object(), 30);
    } catch (const std::exception&) {
        // The PC forgets the link whatever the relay says: a link the server
        // still holds only gets "linked": false at the next push, which the
        // PC no longer makes.
    }
    std::error_code ec;
    std::filesystem::remove(link_file(), ec);
    return Json{{"ok", true}};
}

Json status() {
    const Json record = link_info();
    State& s = state();
    std::lock_guard g(s.mu);
    Json out = Json::object();
    out["ok"] = true;
    out["linked"] = !record.empty();
    out["ca"] = record;
    out["last_push"] = s.last_push;
    out["error"] = s.error;
    return out;
}

}  // namespace zandrel::ca
