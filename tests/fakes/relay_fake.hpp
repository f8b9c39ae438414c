#pragma once
// A fake of the maker's relay server, both sides of it, on 127.0.0.1 and a
// free port.
//
// The PC side is the JSON POST API under "/relay/pc/" that the program calls:
// poll (held until something arrives or its `wait`, at most `max_hold`
// seconds, runs out), ack, reply, status, snapshot, pair, devices, revoke,
// notify; any other "/relay/pc/" path answers {"ok": true} unless a test
// registers a handler for it with `on` (later services add theirs). Every
// PC call must carry Content-Type "application/json", User-Agent
// "Kivo-AI-app" and non-empty "x-zandrel-license" and "x-zandrel-machine"
// headers; a call without them gets 403 {"ok": false, "error": ...} and is
// recorded as refused.
//
// Entries sent from a phone are delivered by every poll until the PC
// acknowledges them; requests are delivered once and their replies kept.
//
// The phone side is this object's methods (and, for tests in other languages,
// the same under "/test/": POST /test/pair {name, role}, /test/claim {code},
// /test/entry {device_id, entry[, id, created]}, /test/request {device_id,
// path, body}, /test/fault {kind, count, path}; GET /test/reply?id=,
// /test/states, /test/snapshots, /test/notifications, /test/devices,
// /test/calls).
//
// On demand the PC side misbehaves for the next `count` calls (of one path,
// or of any): `ok` false, a 502 HTML page, a 403 JSON refusal, a 200 answer
// that is not JSON, a connection closed without an answer, or a stall (no
// answer until the caller gives up).
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zandrel::testing {

class LoopbackHttp;

class RelayFake {
public:
    enum class Fault { none, ok_false, html_502, json_403, non_json_200, refuse, stall };

    struct Call {
        std::string path;
        Json body;  // null when the body was not JSON
        std::string user_agent, content_type, license, machine;
        bool refused = false;  // the identity headers were missing
    };

    RelayFake();
    ~RelayFake();
    RelayFake(const RelayFake&) = delete;
    RelayFake& operator=(const RelayFake&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    int port() const;

    // A poll is held at most this many seconds (and at most its `wait`).
    void set_max_hold(double seconds);

    // The next `count` PC calls (of `path` when not empty) misbehave; count
    // -1: until cleared.
    void fault(Fault f, int count = 1, const std::string& path = "");
    void clear_faults();
    static Fault fault_named(const std::string& name);  // "ok_false", "html_502", ...

    // A handler for a further PC path, or in place of a built-in one: gets the
    // body, returns the reply.
    void on(const std::string& path, std::function<Json(const Json&)> fn);
    // A handler for a further control path under "/test/" (POST or GET; the
    // body, {} when none or not an object), answered 200 with its result.
    void on_test(const std::string& path, std::function<Json(const Json&)> fn);

    // ---- the phone side ----------------------------------------------------------
    // Pairs a phone at once (as if it scanned a code): {id, name, role}.
    Json pair_device(const std::string& name, const std::string& role);
    // Pairs a phone under the record given ({id, name, role}, a key may be
    // missing), replacing one of the same id; returns it.
    Json pair_record(const Json& device);
    // A phone claims a code that the PC's pair call made: the device, or null
    // for an unknown code.
    Json claim(const std::string& code);
    // The codes the PC's pair calls made, oldest first.
    std::vector<std::string> pair_codes() const;
    Json device(const std::string& id) const;  // null when not paired
    Json devices() const;                      // list of {id, name, role}
    // Queues an entry message from a paired phone (its device record goes
    // with it); returns its id (made when `id` is empty).
    std::string send_entry(const std::string& device_id, const Json& entry, const std::string& id = "",
                           const std::string& created = "");
    // Queues a request from a phone; returns its id. An unknown device id
    // sends no device record (`device` absent).
    std::string send_request(const std::string& device_id, const std::string& path, const Json& body = Json::object());
    // A raw request or entry message, exactly as given (malformed ones too).
    void send_raw_request(const Json& req);
    void send_raw_entry(const Json& msg);
    // The reply {id, code, body} to a request, waiting up to `seconds`; null
    // when none came.
    Json wait_reply(const std::string& id, double seconds = 5);
    // Entries not acknowledged yet.
    Json unacked() const;
    // The latest pushed state of each entry, by id; every status body pushed.
    Json states() const;
    Json state_pushes() const;
    // Waits until `pred(states())` holds; false after `seconds`.
    bool wait_states(const std::function<bool(const Json&)>& pred, double seconds = 10);
    // The latest snapshot body of each company; every snapshot body.
    Json snapshots() const;
    Json snapshot_pushes() const;
    // Names of companies whose snapshot the relay holds (`snap_companies`).
    void set_held_snapshots(std::optional<Json> names);
    // Every notify body.
    Json notifications() const;
    // Every PC call, in order.
    std::vector<Call> calls() const;
    std::vector<Call> calls_to(const std::string& path) const;

    // ---- uploaded files ("/relay/pc/file": {name, type, data in base64}) ------------
    // How the next uploads are answered: ok ({"ok": true, "url"}, the file then
    // served by GET on that address), short ({"ok": false} without a reason)
    // or failed ({"ok": false, "error": kFileRefusal}). Over HTTP: POST
    // /test/file {mode}; GET /test/files lists the uploads.
    enum class FileReply { ok, short_reply, failed };
    static constexpr const char* kFileRefusal = "The file is too large for the Kivo AI server";
    void file_replies(FileReply mode);
    // Each upload: {name, type, size, url} ("" url when refused), in order.
    Json files() const;
    // The decoded bytes of upload `index` (0-based).
    std::string file_bytes(std::size_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::testing
