// The notifier: every minute the new items of the three families go to the
// relay in one call, and the state file remembers what was handled.
#include <filesystem>
#include <thread>

#include "core/app_context.hpp"
#include "core/config.hpp"
#include "mobile/mobile.hpp"
#include "mobile/notify.hpp"
#include "mobile/phone_entries.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace zandrel::notify {

// The static is created on first use, and the language makes that safe between threads. tick holds
// this lock from loading the state to saving it, so two passes cannot overwrite each other's
// record.
std::mutex& module_lock() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path state_file() { return mobile::data_dir() / "notify_state.json"; }

// A missing file, invalid UTF-8 or broken JSON all give {}. Valid JSON of another type is returned
// as it is, which is why tick checks for an object.
Json load_state() {
    auto text = util::read_file(state_file());
    if (!text || !util::valid_utf8(*text)) return Json::object();
    Json v = util::parse_or_discarded(*text);
    if (v.is_discarded()) return Json::object();
    return v;
}

void save_state(const Json& st) {
    // One line, ", " and ": " between items, non-ASCII as \u escapes.
    util::write_atomic(state_file(), util::dump(st, util::kCompactAscii));
}

Notifier::Notifier(core::AppContext& app, mobile::Mobile& mob) : app_(app), mob_(mob) {}

Notifier::Status Notifier::status() const {
    std::lock_guard lk(status_mu_);
    return status_;
}

// The text stays in the status until tick next has a call accepted; a pass with no items does not
// clear it.
void Notifier::set_error_(const std::string& msg) {
    std::lock_guard lk(status_mu_);
    status_.error = util::cp_cut(msg, 200);
}

void Notifier::start() {
    // Started through Mobile, whose destructor therefore waits for this loop. The thread uses this
    // Notifier, so it must outlive the loop.
    mob_.spawn([this] { loop_(); }, "kivo-z-notify");
}

void Notifier::loop_() {
    auto stop = app_.stop_signal();
    // A true result means the stop event is set, so the loop ends without a first pass.
    if (stop->wait(first_wait)) return;
    while (!stop->is_set()) {
        // A failed pass only records its error; the loop waits as usual and tries again.
        try {
            tick();
        } catch (const std::exception& e) {
            set_error_(e.what());
        } catch (...) {
            set_error_("unknown error");
        }
        if (stop->wait(wait)) return;
    }
}

Json Notifier::collect(Json& st, std::optional<TimePoint> now) {
    Allowed allowed;
    try {
        std::set<std::string> names;
        for (const auto& c : mob_.companies()) names.insert(util::lower(c));
        allowed = std::move(names);
    } catch (const std::exception&) {
        // No value is kept apart from an empty set. companies() already turns a failed company
        // lookup into an empty list, so only its other exceptions end up here.
        allowed = std::nullopt;
    }
    Json items = Json::array();
    // Each family runs in its own try, so one that throws adds no items but leaves the others'
    // items in place.
    auto run = [&](const std::function<Json()>& family) {
        try {
            for (auto& it : family()) items.push_back(std::move(it));
        } catch (const std::exception& e) {
            set_error_(e.what());
        }
    };
    run([&] { return cctv_items(st, allowed); });
    run([&] { return reminder_items(st, mob_); });
    run([&] { return due_items(st, app_, allowed, now); });
    return items;
}

int Notifier::tick(std::optional<TimePoint> now) {
    if (!mobile::flag(mobile::settings(), "enabled")) return 0;
    if (app_.portal_url().empty()) return 0;
    std::lock_guard lk(module_lock());
    Json st = load_state();
    // A file holding JSON other than an object starts again from an empty record.
    if (!st.is_object()) st = Json::object();
    Json items = collect(st, now);
    if (!items.empty()) {
        Json body = Json::object();
        body["items"] = items;
        Json reply = mob_.call("/relay/pc/notify", body);
        // Only a JSON true counts as accepted. Throwing here skips save_state, so the file keeps
        // the old record and the next pass starts from it again.
        if (!reply.is_object() || reply.value("ok", Json(false)) != Json(true)) {
            Json err = reply.is_object() ? reply.value("error", Json()) : Json();
            std::string msg = err.is_null() ? "" : util::json_text(err);
            throw std::runtime_error(msg.empty() ? "server refused" : msg);
        }
        long long n = 0;
        Json sent = reply.value("sent", Json());
        // The count may come as a number or as text: 3 and "3" both add 3, and anything else adds
        // 0.
        if (sent.is_number()) n = static_cast<long long>(sent.get<double>());
        else if (sent.is_string()) n = std::atoll(sent.get<std::string>().c_str());
        std::lock_guard sl(status_mu_);
        status_.last = util::local_time_text("%Y-%m-%dT%H:%M:%S");
        status_.sent += n;
        status_.error.clear();
    }
    // Also reached with no items, so changes the families made to st are kept. The return value is
    // the number of items collected, not the relay's count.
    save_state(st);
    return static_cast<int>(items.size());
}

}  // namespace zandrel::notify
