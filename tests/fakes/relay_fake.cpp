/*
 * Runs a relay server in memory behind a loopback HTTP server: the program under test posts to
 * "/relay/pc/", while tests steer and inspect it through the public methods or "/test/" calls.
 * Both sides work on one Impl guarded by one mutex, and one condition variable wakes held polls as
 * well as tests waiting for a reply or a state. Entries sent by a phone are repeated to each poll
 * until acknowledged, while requests are delivered once and answered by a later reply call. A
 * program call passes the header check, then planned faults, then a test's own handler, and only
 * then the built-in behaviour.
 */
#include "fakes/relay_fake.hpp"

#include <chrono>
#include <ctime>
#include <deque>
#include <random>

#include "support/loopback_http.hpp"
#include "util/text.hpp"

namespace zandrel::testing {

namespace {

using Reply = LoopbackHttp::Reply;
using Clock = std::chrono::steady_clock;

Reply json_reply(int code, const Json& j) { return Reply::answer(code, util::dump(j), "application/json"); }

// Refusals such as an unknown phone or code go out with status 200 and `ok` false, so a client has
// to read the body and not just the status.
Json err(const std::string& e) { return Json{{"ok", false}, {"error", e}}; }

std::string now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// A string id is used without quotes, so the state of "e-1" sits under e-1. Replies are keyed
// differently, by the dumped id with its quotes.
std::string key_of(const Json& id) { return id.is_string() ? id.get<std::string>() : util::dump(id); }

// Returns the first match exactly as it stands in the target, with no percent decoding. A missing
// key and an empty value both give "".
std::string query_value(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    if (q == std::string::npos) return "";
    for (const auto& part : util::split(target.substr(q + 1), "&")) {
        size_t eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
    }
    return "";
}

}  // namespace

struct RelayFake::Impl {
    mutable std::mutex mu;
    // Shared by polls and by tests that wait, each with its own condition, so changes use
    // notify_all: notify_one could wake a thread that has no use for the change.
    std::condition_variable cv;
    bool stopping = false;
    double max_hold = 25;
    int next_id = 1;

    struct FaultRule {
        Fault fault;
        int count;
        std::string path;
    };
    std::vector<FaultRule> faults;
    std::map<std::string, std::function<Json(const Json&)>> handlers;
    std::map<std::string, std::function<Json(const Json&)>> test_handlers;

    std::map<std::string, Json> devices;  // id -> {id, name, role}
    // The map sorts by id, so this list keeps the pairing order for the device lists. An id must
    // be in both or in neither.
    std::vector<std::string> device_order;
    std::map<std::string, Json> pending;  // code -> {name, role}
    std::vector<std::string> codes;

    std::vector<Json> entries;  // not yet acknowledged, in order
    std::deque<Json> reqs;      // not yet delivered
    std::map<std::string, Json> replies;
    Json states = Json::object();
    Json state_pushes = Json::array();
    Json snapshots = Json::object();
    Json snapshot_pushes = Json::array();
    // Three cases: unset lists the companies with a stored snapshot, a null value leaves the field
    // out of the poll answer, and any other value is sent as it is.
    std::optional<Json> held;  // snap_companies; default: the companies with a snapshot
    Json notifications = Json::array();
    std::vector<Call> calls;

    // Uploaded files: how uploads are answered, and each upload kept.
    FileReply file_mode = FileReply::ok;
    Json files = Json::array();
    std::vector<std::string> file_data;

    std::unique_ptr<LoopbackHttp> http;

    // One counter serves all prefixes, so ids are unique across kinds: a first device "dev-1" may
    // be followed by an entry "e-2".
    std::string new_id(const char* prefix) { return prefix + std::to_string(next_id++); }

    Json add_device(const std::string& name, const std::string& role) {
        return add_record(Json{{"id", new_id("dev-")}, {"name", name}, {"role", role}});
    }
    Json add_record(const Json& d) {
        std::string id = d.at("id").get<std::string>();
        // Adding a known id again replaces its record but keeps its place in the order, so the
        // list never holds an id twice.
        if (!devices.count(id)) device_order.push_back(id);
        devices[id] = d;
        return d;
    }

    // The first rule that fits wins, and an empty path fits every call. Rules therefore apply in
    // the order they were added, and a later one waits until the earlier one is used up.
    std::optional<Fault> take_fault(const std::string& path) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!it->path.empty() && it->path != path) continue;
            Fault f = it->fault;
            // A count of 2 hits two calls and is then removed. A count of zero or less is not
            // counted down and lasts until clear_faults(). The fault was copied out before the
            // erase, which ends the iterator.
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    Reply faulty(Fault f) {
        switch (f) {
            case Fault::ok_false: return json_reply(200, err("relay test refusal"));
            case Fault::html_502:
                return Reply::answer(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
            case Fault::json_403: return json_reply(403, err("This PC is not allowed on the Kivo AI server"));
            case Fault::non_json_200: return Reply::ok("<html>not json</html>", "text/html");
            case Fault::refuse: return Reply::close();
            case Fault::stall: return Reply::silent();
            case Fault::none: break;
        }
        // Reached for Fault::none: the call is answered as a success, but nothing it asked for is
        // carried out.
        return json_reply(200, Json{{"ok", true}});
    }

    // "/relay/pc/file" (called with the lock held): keeps the upload and
    // answers as the test chose.
    Reply upload(const Json& b) {
        std::string bytes;
        const std::string data = b.value("data", "");
        const bool decoded = util::base64_decode(data, bytes);
        const std::string id = new_id("f-");
        const std::string url = http->url() + "/files/" + id + "/" + b.value("name", "file");
        // The address is handed out only when the upload is to succeed and the data decoded. In
        // other cases the upload is still kept, with an empty url that served_file() can never
        // match.
        const bool ok = file_mode == FileReply::ok && decoded;
        files.push_back(Json{{"name", b.value("name", "")}, {"type", b.value("type", "")},
                             {"size", bytes.size()}, {"url", ok ? url : ""}});
        // Pushed together with `files`: the two lists share their index, which served_file() and
        // file_bytes() rely on.
        file_data.push_back(bytes);
        if (ok) return json_reply(200, Json{{"ok", true}, {"url", url}});
        if (file_mode == FileReply::short_reply) return json_reply(200, Json{{"ok", false}});
        // Undecodable data is named as the reason even when the test asked for a failure. The
        // short reply above comes first and carries no error text at all.
        return json_reply(200, err(decoded ? kFileRefusal : "bad file data"));
    }

    // GET of an uploaded file's address.
    Reply served_file(const std::string& path) {
        // Takes the lock itself because handle() calls it before locking, unlike upload(), which
        // runs with the lock held.
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& url = files[i]["url"].get_ref<const std::string&>();
            // Stored addresses are complete while the request brings only a path, so the end of
            // the address is compared. The id inside the path keeps two uploads with the same file
            // name apart.
            if (!url.empty() && url.size() >= path.size() && url.compare(url.size() - path.size(), path.size(), path) == 0)
                return Reply::answer(200, file_data[i], files[i]["type"].get<std::string>());
        }
        return json_reply(404, err("not found"));
    }

    Reply handle(const LoopbackHttp::Request& r) {
        std::string path = r.target.substr(0, r.target.find('?'));
        // Test calls branch off before the header check and the call record, so they need no
        // licence headers, are not hit by faults and do not show in calls().
        if (path.rfind("/test/", 0) == 0) return control(r, path);
        if (path.rfind("/files/", 0) == 0 && r.method == "GET") return served_file(path);
        if (path.rfind("/relay/pc/", 0) != 0 || r.method != "POST") return json_reply(404, err("not found"));

        Call c;
        c.path = path;
        c.body = util::parse_or_discarded(r.body);
        // A body that does not parse is recorded as null, so calls() can still return it and dump
        // it as JSON.
        if (c.body.is_discarded()) c.body = nullptr;
        c.user_agent = r.header("User-Agent");
        c.content_type = r.header("Content-Type");
        c.license = r.header("x-zandrel-license");
        c.machine = r.header("x-zandrel-machine");
        c.refused = c.user_agent != "Kivo-AI-app" || c.content_type != "application/json" || c.license.empty() ||
                    c.machine.empty();
        std::unique_lock lk(mu);
        // Recorded ahead of every refusal and fault, so a test sees each attempt. Since the header
        // check comes before take_fault(), a refused call uses up no fault.
        calls.push_back(c);
        if (c.refused) return json_reply(403, err("This installation is not known to the Kivo AI server"));
        if (auto f = take_fault(path)) {
            lk.unlock();
            return faulty(*f);
        }
        if (!c.body.is_object()) return json_reply(400, err("bad request"));
        const Json& b = c.body;
        // A test's own handler answers in place of the built-in behaviour.
        if (auto h = handlers.find(path); h != handlers.end()) {
            // Copied and run without the lock, so that a slow handler blocks nobody and a handler
            // may call this object's own methods. It can count on an object as body, because
            // others were turned away above.
            auto fn = h->second;
            lk.unlock();
            return json_reply(200, fn(b));
        }

        if (path == "/relay/pc/poll") {
            double wait = b.contains("wait") && b["wait"].is_number() ? b["wait"].get<double>() : 0;
            // The caller's wish is capped by the test's limit: with `wait` 60 and a limit of 25
            // the poll is held for 25 seconds at most. A missing or non-numeric wait gives 0, an
            // immediate answer.
            double hold = std::min(wait, max_hold);
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
            // The wait releases the lock, so other calls can add work meanwhile. It ends at once
            // if something is already queued; unacknowledged entries count, so polling without
            // acknowledging them never holds.
            cv.wait_until(lk, until, [this] { return stopping || !entries.empty() || !reqs.empty(); });
            Json out = Json::object();
            out["ok"] = true;
            out["entries"] = Json(entries);
            Json rq = Json::array();
            // Requests leave the queue as they are delivered, so they are not repeated if this
            // answer gets lost. Entries above stay until "/relay/pc/ack" names their id.
            while (!reqs.empty()) {
                rq.push_back(reqs.front());
                reqs.pop_front();
            }
            out["reqs"] = rq;
            if (held) {
                if (!held->is_null()) out["snap_companies"] = *held;
            } else {
                Json names = Json::array();
                for (auto it = snapshots.begin(); it != snapshots.end(); ++it) names.push_back(it.key());
                out["snap_companies"] = names;
            }
            return json_reply(200, out);
        }
        if (path == "/relay/pc/ack") {
            if (b.contains("ids") && b["ids"].is_array())
                for (const auto& id : b["ids"])
                    std::erase_if(entries, [&](const Json& e) { return e.contains("id") && e["id"] == id; });
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/relay/pc/reply") {
            // Stored under the dumped id, so the string "r-1" and a number never collide. A second
            // reply to the same id replaces the first.
            if (b.contains("id")) replies[util::dump(b["id"])] = b;
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/relay/pc/status") {
            state_pushes.push_back(b);
            if (b.contains("items") && b["items"].is_array())
                for (const auto& it : b["items"])
                    if (it.is_object() && it.contains("id")) states[key_of(it["id"])] = it;
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/relay/pc/snapshot") {
            snapshot_pushes.push_back(b);
            // A missing or non-text company is stored under the empty name. A newer snapshot
            // replaces the older one of the same company; the list of pushes keeps both.
            std::string comp = b.contains("company") && b["company"].is_string() ? b["company"].get<std::string>() : "";
            snapshots[comp] = b;
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/relay/pc/notify") {
            notifications.push_back(b);
            size_t n = b.contains("items") && b["items"].is_array() ? b["items"].size() : 0;
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}, {"sent", n}});
        }
        if (path == "/relay/pc/pair") {
            std::string name = b.value("name", "");
            std::string role = b.value("role", "");
            // The seed depends only on the id counter and the number of codes so far, so a run
            // with the same calls gives the same codes. With next_id 1 and no codes yet it is
            // 7919; each new code changes it.
            std::mt19937 rng(static_cast<unsigned>(next_id * 7919 + codes.size()));
            // The remainder is 0 to 899999, so the code has six digits, 100000 to 999999, without
            // a leading zero.
            std::string code = std::to_string(100000 + rng() % 900000);
            pending[code] = Json{{"name", name}, {"role", role}};
            codes.push_back(code);
            Json out = Json::object();
            out["ok"] = true;
            out["code"] = code;
            out["link"] = "kivoz://pair?code=" + code;
            out["expires_in"] = 600;
            return json_reply(200, out);
        }
        if (path == "/relay/pc/file") return upload(b);
        if (path == "/relay/pc/devices") {
            Json list = Json::array();
            for (const auto& id : device_order) list.push_back(devices[id]);
            return json_reply(200, Json{{"ok", true}, {"devices", list}});
        }
        if (path == "/relay/pc/revoke") {
            std::string id = b.contains("id") && b["id"].is_string() ? b["id"].get<std::string>() : "";
            if (!devices.count(id)) return json_reply(200, err("Phone not found"));
            // Both containers are cleared together, or the device list would bring the id back as
            // a null record. Entries and requests already queued keep the copy of the device they
            // were made with.
            devices.erase(id);
            std::erase(device_order, id);
            return json_reply(200, Json{{"ok", true}});
        }
        return json_reply(200, Json{{"ok", true}});
    }

    Json make_entry(const std::string& device_id, const Json& entry, std::string id, const std::string& created) {
        if (id.empty()) id = new_id("e-");
        Json m = Json::object();
        m["id"] = id;
        m["device_id"] = device_id;
        // An unknown device id is still accepted, but the message then has no "device" field. The
        // record is copied now, so later changes to the device do not reach it.
        if (devices.count(device_id)) m["device"] = devices[device_id];
        m["created"] = created.empty() ? now_iso() : created;
        m["entry"] = entry;
        return m;
    }

    Json make_request(const std::string& device_id, const std::string& path, const Json& body) {
        Json q = Json::object();
        q["id"] = new_id("r-");
        q["path"] = path;
        q["body"] = body;
        if (devices.count(device_id)) q["device"] = devices[device_id];
        return q;
    }

    Reply control(const LoopbackHttp::Request& r, const std::string& path) {
        Json b = util::parse_or_discarded(r.body);
        // A missing or malformed body becomes an empty object, so plain GET calls work and each
        // field below falls back to its default.
        if (b.is_discarded() || !b.is_object()) b = Json::object();
        std::unique_lock lk(mu);
        if (auto h = test_handlers.find(path); h != test_handlers.end()) {
            auto fn = h->second;
            lk.unlock();
            return json_reply(200, fn(b));
        }
        if (path == "/test/pair") return json_reply(200, add_device(b.value("name", ""), b.value("role", "salesman")));
        if (path == "/test/claim") {
            std::string code = b.value("code", "");
            auto it = pending.find(code);
            if (it == pending.end()) return json_reply(200, err("unknown code"));
            Json d = add_device(it->second.value("name", ""), it->second.value("role", ""));
            // A code can be claimed once. The new device takes the name and role given at pairing,
            // which must be read before the erase ends the iterator. `codes` still lists the code.
            pending.erase(it);
            return json_reply(200, d);
        }
        if (path == "/test/entry") {
            Json m = make_entry(b.value("device_id", ""), b.value("entry", Json::object()), b.value("id", ""),
                                b.value("created", ""));
            entries.push_back(m);
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}, {"id", m["id"]}});
        }
        if (path == "/test/request") {
            Json q = make_request(b.value("device_id", ""), b.value("path", ""), b.value("body", Json::object()));
            reqs.push_back(q);
            cv.notify_all();
            return json_reply(200, Json{{"ok", true}, {"id", q["id"]}});
        }
        if (path == "/test/fault") {
            // The defaults make a rule for one call on any path. A kind that fault_named() does
            // not know gives Fault::none, which still takes up a call.
            faults.push_back({fault_named(b.value("kind", "none")), b.value("count", 1), b.value("path", "")});
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/test/reply") {
            std::string id = query_value(r.target, "id");
            // The id from the query is dumped as a string to get the key the reply was stored
            // under. With no reply yet the answer is an empty object, so a script can ask again
            // until one is there.
            auto it = replies.find(util::dump(Json(id)));
            return json_reply(200, it == replies.end() ? Json::object() : it->second);
        }
        if (path == "/test/file") {
            const std::string mode = b.value("mode", "ok");
            // Any mode other than "short" or "failed" goes back to normal uploads.
            file_mode = mode == "short" ? FileReply::short_reply : mode == "failed" ? FileReply::failed : FileReply::ok;
            return json_reply(200, Json{{"ok", true}});
        }
        if (path == "/test/files") return json_reply(200, files);
        if (path == "/test/states") return json_reply(200, states);
        if (path == "/test/snapshots") return json_reply(200, snapshots);
        if (path == "/test/notifications") return json_reply(200, notifications);
        if (path == "/test/codes") return json_reply(200, Json(codes));
        if (path == "/test/devices") {
            Json list = Json::array();
            for (const auto& id : device_order) list.push_back(devices[id]);
            return json_reply(200, list);
        }
        if (path == "/test/calls") {
            Json list = Json::array();
            for (const auto& c : calls) list.push_back(Json{{"path", c.path}, {"body", c.body}, {"refused", c.refused}});
            return json_reply(200, list);
        }
        return json_reply(404, err("not found"));
    }
};

RelayFake::RelayFake() : impl_(std::make_unique<Impl>()) {
    impl_->http = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) { return impl_->handle(r); },
                                                 true);
}

// The order matters: `stopping` is set under the lock and the waiters are woken first, so a held
// poll ends now and not after its full hold. The server is then taken down while the Impl its
// handler uses still exists.
RelayFake::~RelayFake() {
    {
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->http.reset();
}

std::string RelayFake::url() const { return impl_->http->url(); }
int RelayFake::port() const { return impl_->http->port(); }

void RelayFake::set_max_hold(double seconds) {
    std::lock_guard lk(impl_->mu);
    impl_->max_hold = seconds;
}

void RelayFake::fault(Fault f, int count, const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->faults.push_back({f, count, path});
}

void RelayFake::clear_faults() {
    std::lock_guard lk(impl_->mu);
    impl_->faults.clear();
}

RelayFake::Fault RelayFake::fault_named(const std::string& n) {
    // "none" is not in the table because unknown names come out as Fault::none anyway.
    static const std::map<std::string, Fault> names = {
        {"ok_false", Fault::ok_false},         {"html_502", Fault::html_502}, {"json_403", Fault::json_403},
        {"non_json_200", Fault::non_json_200}, {"refuse", Fault::refuse},     {"stall", Fault::stall}};
    auto it = names.find(n);
    return it == names.end() ? Fault::none : it->second;
}

void RelayFake::on(const std::string& path, std::function<Json(const Json&)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->handlers[path] = std::move(fn);
}

void RelayFake::on_test(const std::string& path, std::function<Json(const Json&)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->test_handlers[path] = std::move(fn);
}

Json RelayFake::pair_device(const std::string& name, const std::string& role) {
    std::lock_guard lk(impl_->mu);
    return impl_->add_device(name, role);
}

Json RelayFake::claim(const std::string& code) {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pending.find(code);
    // Null tells the caller that the code was never issued or was already claimed.
    if (it == impl_->pending.end()) return nullptr;
    Json d = impl_->add_device(it->second.value("name", ""), it->second.value("role", ""));
    impl_->pending.erase(it);
    return d;
}

std::vector<std::string> RelayFake::pair_codes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->codes;
}

// Takes a ready-made record, which must have a string "id"; at() and get() throw otherwise. The id
// counter is not moved, so a chosen id should not look like a generated "dev-" one.
Json RelayFake::pair_record(const Json& device) {
    std::lock_guard lk(impl_->mu);
    return impl_->add_record(device);
}

Json RelayFake::device(const std::string& id) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->devices.find(id);
    return it == impl_->devices.end() ? Json() : it->second;
}

Json RelayFake::devices() const {
    std::lock_guard lk(impl_->mu);
    Json list = Json::array();
    for (const auto& id : impl_->device_order) list.push_back(impl_->devices.at(id));
    return list;
}

std::string RelayFake::send_entry(const std::string& device_id, const Json& entry, const std::string& id,
                                  const std::string& created) {
    std::lock_guard lk(impl_->mu);
    Json m = impl_->make_entry(device_id, entry, id, created);
    impl_->entries.push_back(m);
    impl_->cv.notify_all();
    return m["id"].get<std::string>();
}

std::string RelayFake::send_request(const std::string& device_id, const std::string& path, const Json& body) {
    std::lock_guard lk(impl_->mu);
    Json q = impl_->make_request(device_id, path, body);
    impl_->reqs.push_back(q);
    impl_->cv.notify_all();
    return q["id"].get<std::string>();
}

// Queues the message untouched, with no id or device added, so a test can deliver malformed ones.
void RelayFake::send_raw_request(const Json& req) {
    std::lock_guard lk(impl_->mu);
    impl_->reqs.push_back(req);
    impl_->cv.notify_all();
}

void RelayFake::send_raw_entry(const Json& msg) {
    std::lock_guard lk(impl_->mu);
    impl_->entries.push_back(msg);
    impl_->cv.notify_all();
}

// Waits for the reply to an id that send_request() returned, and gives null when the time runs
// out. The reply is not removed, so asking again returns it at once.
Json RelayFake::wait_reply(const std::string& id, double seconds) {
    std::unique_lock lk(impl_->mu);
    std::string key = util::dump(Json(id));
    impl_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return impl_->replies.count(key) > 0; });
    auto it = impl_->replies.find(key);
    return it == impl_->replies.end() ? Json() : it->second;
}

Json RelayFake::unacked() const {
    std::lock_guard lk(impl_->mu);
    return Json(impl_->entries);
}

Json RelayFake::states() const {
    std::lock_guard lk(impl_->mu);
    return impl_->states;
}

Json RelayFake::state_pushes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->state_pushes;
}

// The condition is tried at once and again after each wake-up, and the result is its value at the
// end of the wait. It runs with the mutex held, so it must look only at the states it is given and
// not call this object's methods.
bool RelayFake::wait_states(const std::function<bool(const Json&)>& pred, double seconds) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return pred(impl_->states); });
}

Json RelayFake::snapshots() const {
    std::lock_guard lk(impl_->mu);
    return impl_->snapshots;
}

Json RelayFake::snapshot_pushes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->snapshot_pushes;
}

void RelayFake::set_held_snapshots(std::optional<Json> names) {
    std::lock_guard lk(impl_->mu);
    impl_->held = std::move(names);
}

Json RelayFake::notifications() const {
    std::lock_guard lk(impl_->mu);
    return impl_->notifications;
}

std::vector<RelayFake::Call> RelayFake::calls() const {
    std::lock_guard lk(impl_->mu);
    return impl_->calls;
}

std::vector<RelayFake::Call> RelayFake::calls_to(const std::string& path) const {
    std::lock_guard lk(impl_->mu);
    std::vector<Call> out;
    for (const auto& c : impl_->calls)
        if (c.path == path) out.push_back(c);
    return out;
}

}  // namespace zandrel::testing

namespace zandrel::testing {

// Applies to uploads from now on; what earlier uploads answered and stored does not change.
void RelayFake::file_replies(FileReply mode) {
    std::lock_guard lk(impl_->mu);
    impl_->file_mode = mode;
}

Json RelayFake::files() const {
    std::lock_guard lk(impl_->mu);
    return impl_->files;
}

// An index past the end gives an empty string, the same as an upload without content; the length
// of files() tells the two apart.
std::string RelayFake::file_bytes(std::size_t index) const {
    std::lock_guard lk(impl_->mu);
    return index < impl_->file_data.size() ? impl_->file_data[index] : std::string();
}

}  // namespace zandrel::testing
