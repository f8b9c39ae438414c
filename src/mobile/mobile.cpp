/*
 * Carries the companion's relay calls, its locked status record, the start of its threads and the
 * choice of companies. pair, devices and revoke all go through call, which adds the identity
 * headers and turns the answer into JSON; paired_device searches what devices returns. company and
 * companies read the settings afresh on each call. Threads begun by spawn are counted, and the
 * destructor blocks until that count is back to zero.
 */
#include "mobile/mobile.hpp"


#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/app_context.hpp"
#include "core/config.hpp"
#include "mobile/identity.hpp"
#include "platform/thread_name.hpp"
#include "sync/syncer.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json_bounded.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::mobile {

namespace http = util::http;

bool is_approver(const std::string& role) {
    const auto& a = kApprovers;
    return std::find(a.begin(), a.end(), role) != a.end();
}

Json object_or_empty(const Json& obj, const char* key) {
    if (!obj.is_object()) return Json::object();
    auto it = obj.find(key);
    if (it == obj.end() || !util::truthy(*it)) return Json::object();
    return *it;
}

// ---- the object ------------------------------------------------------------------

Mobile::Mobile(core::AppContext& a) : app(a) {
    identity = [] { return installation_identity(); };
    // The stop signal is fetched at each wait, not stored. The lambda holds this object's address,
    // which stays valid because Mobile cannot be copied.
    wait = [this](double seconds) { return app.stop_signal()->wait(seconds); };
}

Mobile::~Mobile() {
    std::unique_lock lk(threads_mu_);
    threads_cv_.wait(lk, [this] { return threads_ == 0; });
}

void Mobile::spawn(std::function<void()> fn, const std::string& name) {
    {
        std::lock_guard lk(threads_mu_);
        // Counted before the thread exists. If the thread counted itself, a destructor running
        // right after spawn could see zero and let the object go while the thread still needs it.
        ++threads_;
    }
    try {
        std::thread([this, fn = std::move(fn), name] {
            if (!name.empty()) platform::name_this_thread(name);
            // An exception that left a thread's function would end the whole process, so failures
            // of fn stop here and become a log line.
            try {
                fn();
            } catch (const std::exception& e) {
                app.log_line(std::string("[kivo-z] ") + e.what());
            } catch (...) {
                app.log_line("[kivo-z] unknown failure");
            }
            // The notification is sent with the lock held. The destructor can leave its wait only
            // after this thread has released the mutex, so the condition variable still exists
            // when it is notified.
            std::lock_guard lk(threads_mu_);
            --threads_;
            threads_cv_.notify_all();
        }).detach();
    } catch (...) {
        // The thread could not be started, so its count is taken back; otherwise the destructor
        // would wait forever. The caller still gets the exception.
        std::lock_guard lk(threads_mu_);
        --threads_;
        threads_cv_.notify_all();
        throw;
    }
}

// ---- status ------------------------------------------------------------------------

Json Mobile::state() const {
    // One lock covers all four values, so the connected flag and the error text come from the same
    // set_link call.
    std::lock_guard lk(state_mu_);
    Json s = Json::object();
    s["connected"] = connected_;
    s["error"] = error_;
    s["last_snapshot"] = last_snapshot_;
    s["tally"] = tally_;
    return s;
}

void Mobile::set_link(bool connected, const std::string& error) {
    std::lock_guard lk(state_mu_);
    connected_ = connected;
    error_ = error;
}

void Mobile::set_tally(const std::string& t) {
    std::lock_guard lk(state_mu_);
    tally_ = t;
}

std::string Mobile::tally() const {
    std::lock_guard lk(state_mu_);
    return tally_;
}

void Mobile::set_last_snapshot(double t) {
    std::lock_guard lk(state_mu_);
    last_snapshot_ = t;
}

double Mobile::last_snapshot() const {
    std::lock_guard lk(state_mu_);
    return last_snapshot_;
}

double Mobile::backoff() const { return backoff_.load(); }

// ---- the relay ---------------------------------------------------------------------------

Json Mobile::call(const std::string& path, const Json& data, double timeout) {
    std::string base = app.portal_url();
    if (base.empty())
        throw ValidationError(core::AppContext::kNoServerAddress);
    agent::RelayIdentity id = identity ? identity() : agent::RelayIdentity{};
    http::Request req;
    req.method = "POST";
    req.url = base + path;
    req.body = util::dump(data, util::kCompactAscii);
    req.headers = {{"Content-Type", "application/json"},
                   {"User-Agent", "Kivo-AI-app"},
                   {"x-zandrel-license", id.license},
                   {"x-zandrel-machine", id.machine}};
    req.credential_headers = {"x-zandrel-license"};
    req.connect_timeout = timeout;
    req.timeout = timeout;
    http::Response res = relay_transport ? relay_transport(req) : http::perform(req);
    if (res.status >= 200 && res.status < 300) {
        // A success answer that is not JSON is the caller's failure.
        return util::parse_json(res.body);
    }
    // An error status with a JSON body hands that body to the caller unchanged, so callers must
    // look at its "ok" value. A 502 with an HTML page gives {"ok": false, "error": "server error
    // 502"}.
    Json parsed = util::parse_or_discarded(res.body);
    if (!parsed.is_discarded()) return parsed;
    Json err = Json::object();
    err["ok"] = false;
    err["error"] = "server error " + std::to_string(res.status);
    return err;
}

Json Mobile::pair(const std::string& name, const std::string& role) {
    Json body = Json::object();
    body["name"] = name;
    body["role"] = role;
    return call("/relay/pc/pair", body);
}

Json Mobile::devices() { return call("/relay/pc/devices", Json::object()); }

Json Mobile::paired_device(const Json& sent) {
    // The key is tested before it is read because sent is const, and operator[] on a const object
    // must not be used for a missing key. A missing or non-text id counts as empty and returns
    // null without asking the relay.
    std::string device_id =
        sent.is_object() && sent.contains("id") && sent["id"].is_string() ? sent["id"].get<std::string>() : "";
    if (device_id.empty()) return nullptr;
    Json reply = devices();
    // An unreadable list throws instead of returning null. Null means the phone is not paired, and
    // a relay failure must not pass for that.
    if (!reply.is_object() || reply.value("ok", false) != true || !reply.contains("devices") ||
        !reply["devices"].is_array())
        throw std::runtime_error("the relay's list of paired phones could not be read");
    for (const auto& d : reply["devices"]) {
        // Entries without an id are skipped. The rest are compared by their text form, so the
        // relay's id need not be a JSON string.
        if (!d.is_object() || !d.contains("id") || d["id"].is_null() || util::json_text(d["id"]) != device_id) continue;
        Json paired = d;
        // The name only labels who acted; the pairing's name wins when it has one.
        if (util::member_json_text(paired, "name").empty() && sent.contains("name")) paired["name"] = sent["name"];
        return paired;
    }
    return nullptr;
}

Json Mobile::revoke(const std::string& did) {
    Json body = Json::object();
    body["id"] = did;
    return call("/relay/pc/revoke", body);
}

// ---- companies ------------------------------------------------------------------------------

std::string Mobile::company(const Json& wanted) {
    Json st = settings();
    std::string main;
    try {
        main = pick_main_company(app, st, CompanyText::kMachine);
    } catch (const std::exception&) {
        // No main company can be determined, so there is nothing to fall back on and the wished
        // name is not looked at.
        return "";
    }
    if (!util::truthy(wanted)) return main;
    // Trimmed and compared in lower case: " north mills " finds a listed "North Mills" and returns
    // it in that spelling. A synced company that is not open for phones is not in companies(), so
    // asking for it gives the main company.
    std::string key = util::lower(util::trim(util::json_text(wanted)));
    if (key == util::lower(main)) return main;
    for (const auto& c : companies())
        if (util::lower(c) == key) return c;
    return main;
}

std::vector<std::string> Mobile::companies() {
    Json st = settings();
    std::string main;
    std::vector<std::string> synced;
    try {
        main = pick_main_company(app, st, CompanyText::kMachine);
        synced = app.sync_engine()->synced_companies();
    } catch (const std::exception&) {
        return {};
    }
    // No value means the settings hold no list, and every synced company is open. An empty list is
    // different: it leaves only the main company.
    std::optional<std::vector<std::string>> allow;
    if (st.contains("companies") && st["companies"].is_array()) {
        allow.emplace();
        for (const auto& m : st["companies"]) allow->push_back(util::lower(util::json_text(m)));
    }
    // The main company goes in whether or not the list names it, and the loop skips it to avoid a
    // duplicate. With main A, synced A, B and C, and a list of "b", the result is A, B.
    std::vector<std::string> out{main};
    std::string main_l = util::lower(main);
    for (const auto& s : synced) {
        std::string l = util::lower(s);
        if (l == main_l) continue;
        if (allow && std::find(allow->begin(), allow->end(), l) == allow->end()) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace zandrel::mobile
