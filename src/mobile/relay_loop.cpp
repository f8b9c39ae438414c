// The companion's background loops: the relay poll loop "kivo-z", the posting
// loop "kivo-z-post", and `start`, which sets them and the notifier going.
#include <algorithm>
#include <stdexcept>

#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/phone_handlers.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

// A setting read as a number, `fallback` when it is missing or not a number.
double number_setting(const Json& st, const char* key, double fallback) {
    if (!st.is_object() || !st.contains(key) || !st[key].is_number()) return fallback;
    return st[key].get<double>();
}

bool enabled_setting(const Json& st) { return flag(st, "enabled"); }

}  // namespace

void Mobile::cycle() {
    // The switch and the address are looked at outside the cycle's failure
    // handling: neither touches the back-off.
    Json st = settings();
    if (!enabled_setting(st)) {
        set_link(false, "off");
        wait(60);
        return;
    }
    if (app.portal_url().empty()) {
        set_link(false, core::AppContext::kNoServerAddress);
        wait(60);
        return;
    }
    try {
        Json poll = Json::object();
        poll["company"] = company();
        poll["wait"] = poll_wait;
        Json r = call("/relay/pc/poll", poll, poll_timeout);
        if (!r.is_object()) throw std::runtime_error("the relay's answer is not a JSON object");
        if (!(r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>())) {
            std::string why = r.contains("error") ? util::json_text(r["error"]) : "";
            throw std::runtime_error(why.empty() ? "relay refused" : why);
        }
        set_link(true, "");
        backoff_ = 5;

        Json entries = r.contains("entries") && r["entries"].is_array() ? r["entries"] : Json::array();
        Json ids = Json::array();
        for (const auto& e : entries) {
            take_entry(e);
            // A message without an id cannot be acknowledged; the intake has
            // logged and skipped it.
            if (e.is_object() && e.contains("id") && !e["id"].is_null()) ids.push_back(e["id"]);
        }
        if (!ids.empty()) call("/relay/pc/ack", Json{{"ids", ids}});
        // An entry approved as it arrived (the owner's) goes to Tally now,
        // not one posting interval later.
        if (!entries.empty()) post_soon();

        if (r.contains("reqs") && r["reqs"].is_array())
            for (const auto& q : r["reqs"]) spawn([this, q] { answer(q); });

        push_status();

        bool missing = missing_snaps(r.contains("snap_companies") ? r["snap_companies"] : Json());
        double minutes = number_setting(settings(), "snap_minutes", 15);
        if (missing || util::now_seconds() - last_snapshot() > minutes * 60) push_snapshot(missing);
    } catch (const std::exception& e) {
        set_link(false, util::cp_cut(e.what(), 200));
        double d = backoff_;
        wait(d);
        backoff_ = std::min(d * 2, 120.0);
    }
}

void Mobile::loop() {
    while (!app.stop_signal()->is_set()) {
        try {
            cycle();
        } catch (...) {
            // Reading the settings or the address failed outside the cycle:
            // try again a little later rather than end the loop.
            wait(5);
        }
    }
}

void Mobile::poster() {
    for (;;) {
        double secs = number_setting(settings(), "post_seconds", 20);
        double interval = std::max(10.0, std::min(600.0, secs));
        if (wait(interval)) return;
        try {
            post_ready();
        } catch (const std::exception& e) {
            app.log_line(std::string("[kivo-z] post: ") + e.what());
        } catch (...) {
            app.log_line("[kivo-z] post: unknown failure");
        }
    }
}

void Mobile::start() {
    spawn([this] { loop(); }, "kivo-z");
    spawn([this] { poster(); }, "kivo-z-post");
    start_notifier(*this);
}

}  // namespace zandrel::mobile
