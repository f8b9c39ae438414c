/*
 * Plays the server's half of two conversations by hanging handlers on a RelayFake: confirmation
 * requests that a party opens and answers, and an accountant link that hands out ticks until they
 * are acknowledged. Calls of the program and the "/test/" calls both reach one shared Impl, which
 * the public methods use as well. Each of these entries takes the Impl's mutex once, and the
 * Impl's own methods expect it to be held already. A request must be created before it can be
 * opened, answered or reported, and a tick stays queued until its id comes back in an ack.
 */
#include "fakes/relay_confirm.hpp"

#include <ctime>
#include <deque>
#include <map>
#include <optional>

namespace zandrel::testing {

namespace {

std::string now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Reads a field leniently: missing or null gives "", a string its content, and other values their
// JSON text, so the number 12 gives "12". Test calls may therefore send numbers where text is
// expected.
std::string text(const Json& b, const char* key) {
    auto it = b.find(key);
    if (it == b.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

struct ConfirmRelay::Impl {
    mutable std::mutex mu;
    std::string base;  // the relay's address, for the party links
    int next = 1;

    struct Scripted {
        int after;
        Json reply;
    };
    // One queue per path. Entries are used up from the front, so several scripted replies for a
    // path come out in the order they were added.
    std::map<std::string, std::deque<Scripted>> scripted;
    int short_by = 0;

    std::map<std::string, Json> requests;  // token -> {company, party, opened, answer, ..., cancelled}
    std::vector<std::string> order;
    std::vector<Json> creates, status_asks, cancels;

    std::map<std::string, Json> codes;
    bool linked = false;
    std::vector<Json> link_bodies, pushes, acks;
    std::vector<Json> ticks;  // not yet acknowledged

    // A scripted reply due now for `path` (the counters of the others move on).
    std::optional<Json> take_script(const std::string& path) {
        auto it = scripted.find(path);
        if (it == scripted.end() || it->second.empty()) return std::nullopt;
        auto& q = it->second;
        // Only the front entry counts down. With one reply queued at `after` 1 and a second at 0,
        // the first call gets the fake's own answer, the second call the first reply and the third
        // call the second reply.
        if (q.front().after > 0) {
            --q.front().after;
            return std::nullopt;
        }
        Json r = q.front().reply;
        q.pop_front();
        return r;
    }

    Json create(const Json& b) {
        creates.push_back(b);
        // The body is kept first, so scripted calls show in creates() too. A scripted reply makes
        // no requests and leaves short_by waiting for the next create that gets this far.
        if (auto r = take_script("/relay/pc/confirm/create")) return *r;
        Json items = Json::array();
        const Json sent = b.value("items", Json::array());
        std::size_t n = sent.is_array() ? sent.size() : 0;
        // Capped at n because the subtraction is unsigned and would wrap below zero. With 3 items
        // sent and short_by 1, the first two get tokens; with short_by 5, none does. The last
        // items are the ones left out, and the shortage is used up by this call.
        n -= std::min<std::size_t>(n, std::size_t(short_by));
        short_by = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string token = "cf-" + std::to_string(next++);
            requests[token] = Json{{"company", b.value("company", "")}, {"party", sent[i].value("party", "")},
                                   {"opened", nullptr}, {"answer", nullptr}, {"answered_at", nullptr},
                                   {"their_balance", nullptr}, {"name", nullptr}, {"note", nullptr},
                                   {"cancelled", false}};
            order.push_back(token);
            items.push_back(Json{{"token", token}, {"url", base + "/c/" + token}});
        }
        return Json{{"ok", true}, {"items", items}};
    }

    Json status(const Json& b) {
        status_asks.push_back(b.value("tokens", Json::array()));
        if (auto r = take_script("/relay/pc/confirm/status")) return *r;
        Json items = Json::array();
        for (const auto& t : b.value("tokens", Json::array())) {
            auto it = requests.find(t.is_string() ? t.get<std::string>() : t.dump());
            if (it == requests.end()) continue;
            const Json& q = it->second;
            // Unknown tokens and requests nobody has touched are left out of the reply, so the
            // caller can get fewer items than it asked for. A cancelled request is still reported
            // once it was opened or answered.
            if (q["opened"].is_null() && q["answer"].is_null()) continue;
            Json e = Json::object();
            e["token"] = it->first;
            // Subscripting a const Json needs the key to be present. That holds because create()
            // sets every one of these keys, to null at first; a key added here must be added there
            // too.
            for (const char* k : {"opened", "answer", "answered_at", "their_balance", "name", "note"}) e[k] = q[k];
            items.push_back(std::move(e));
        }
        return Json{{"ok", true}, {"items", items}};
    }

    Json cancel(const Json& b) {
        cancels.push_back(b.value("tokens", Json::array()));
        if (auto r = take_script("/relay/pc/confirm/cancel")) return *r;
        // Cancelling only sets the flag. The request stays in the map, and unknown tokens are
        // passed over without an error.
        for (const auto& t : b.value("tokens", Json::array()))
            if (auto it = requests.find(t.is_string() ? t.get<std::string>() : t.dump()); it != requests.end())
                it->second["cancelled"] = true;
        return Json{{"ok", true}};
    }

    Json link(const Json& b) {
        link_bodies.push_back(b);
        if (auto r = take_script("/relay/pc/ca/link")) return *r;
        // A code is not used up by linking, so it works again later. A refused code leaves
        // `linked` as it was.
        auto it = codes.find(text(b, "code"));
        if (it == codes.end()) return Json{{"ok", false}, {"error", "This code is not valid or has expired"}};
        linked = true;
        return Json{{"ok", true}, {"ca", it->second}};
    }

    Json push(const Json& b) {
        pushes.push_back(b);
        if (auto r = take_script("/relay/pc/ca/push")) return *r;
        if (!linked) return Json{{"ok", true}, {"linked", false}};
        // Ticks are copied, not removed, so every push repeats them until ack() drops them. While
        // unlinked they are withheld but kept, and appear once the link is back.
        return Json{{"ok", true}, {"linked", true}, {"actions", Json(ticks)}};
    }

    Json ack(const Json& b) {
        acks.push_back(b);
        if (auto r = take_script("/relay/pc/ca/ack")) return *r;
        for (const auto& id : b.value("ids", Json::array()))
            std::erase_if(ticks, [&](const Json& t) { return t["id"] == id; });
        return Json{{"ok", true}};
    }

    void open(const std::string& token) {
        auto it = requests.find(token);
        // Only the first opening sets the time; later ones leave it alone.
        if (it != requests.end() && it->second["opened"].is_null()) it->second["opened"] = now_iso();
    }

    void answer(const std::string& token, const std::string& a, const Json& balance, const std::string& name,
                const std::string& note) {
        // An answer implies that the page was opened, so `opened` is filled in if it was still
        // null. A second answer overwrites the first but keeps that opening time.
        open(token);
        auto it = requests.find(token);
        if (it == requests.end()) return;
        it->second["answer"] = a;
        it->second["answered_at"] = now_iso();
        it->second["their_balance"] = balance;
        it->second["name"] = name;
        it->second["note"] = note;
    }

    std::string tick(const std::string& company, const std::string& due_id, const Json& done, const Json& by) {
        // Ticks and confirmation tokens draw on the same counter: after "cf-1" the first tick is
        // "tick-2". Tests should use the returned id rather than work it out.
        const std::string id = "tick-" + std::to_string(next++);
        Json t = Json{{"id", id}, {"company", company}, {"due_id", due_id}, {"done", done}};
        if (!by.is_null()) t["by"] = by;
        ticks.push_back(std::move(t));
        return id;
    }
};

ConfirmRelay::ConfirmRelay(RelayFake& relay) : impl_(std::make_shared<Impl>()) {
    impl_->base = relay.url();
    // Registers a member function as a handler under the lock. The lambda holds its own shared_ptr
    // to the Impl, so the relay can go on calling it after the ConfirmRelay object is gone.
    auto on = [&](const char* path, Json (Impl::*fn)(const Json&)) {
        relay.on(path, [impl = impl_, fn](const Json& b) {
            std::lock_guard g(impl->mu);
            return ((*impl).*fn)(b);
        });
    };
    on("/relay/pc/confirm/create", &Impl::create);
    on("/relay/pc/confirm/status", &Impl::status);
    on("/relay/pc/confirm/cancel", &Impl::cancel);
    on("/relay/pc/ca/link", &Impl::link);
    relay.on("/relay/pc/ca/unlink", [impl = impl_](const Json&) {
        std::lock_guard g(impl->mu);
        impl->linked = false;
        return Json{{"ok", true}};
    });
    on("/relay/pc/ca/push", &Impl::push);
    on("/relay/pc/ca/ack", &Impl::ack);

    // The same driven over HTTP.
    auto impl = impl_;
    // The lambdas call the Impl directly. Going through the public methods would lock the same
    // non-recursive mutex a second time.
    relay.on_test("/test/confirm/answer", [impl](const Json& b) {
        std::lock_guard g(impl->mu);
        impl->answer(text(b, "token"), text(b, "answer"), b.value("their_balance", Json()), text(b, "name"),
                     text(b, "note"));
        return Json{{"ok", true}};
    });
    relay.on_test("/test/confirm/open", [impl](const Json& b) {
        std::lock_guard g(impl->mu);
        impl->open(text(b, "token"));
        return Json{{"ok", true}};
    });
    relay.on_test("/test/confirm/requests", [impl](const Json&) {
        std::lock_guard g(impl->mu);
        Json list = Json::array();
        for (const auto& t : impl->order) {
            // The subscript cannot add an empty request, because tokens enter `order` together
            // with the map and neither is ever erased.
            Json r = impl->requests[t];
            r["token"] = t;
            list.push_back(std::move(r));
        }
        return list;
    });
    relay.on_test("/test/ca/code", [impl](const Json& b) {
        std::lock_guard g(impl->mu);
        impl->codes[text(b, "code")] = b.value("ca", Json::object());
        return Json{{"ok", true}};
    });
    relay.on_test("/test/ca/tick", [impl](const Json& b) {
        std::lock_guard g(impl->mu);
        return Json{{"ok", true},
                    {"id", impl->tick(text(b, "company"), text(b, "due_id"), b.value("done", Json(true)),
                                      b.value("by", Json()))}};
    });
    relay.on_test("/test/ca/state", [impl](const Json&) {
        std::lock_guard g(impl->mu);
        return Json{{"linked", impl->linked},
                    {"pushes", impl->pushes.size()},
                    {"acks", Json(impl->acks)},
                    {"last_push", impl->pushes.empty() ? Json() : impl->pushes.back()}};
    });
    relay.on_test("/test/script", [impl](const Json& b) {
        std::lock_guard g(impl->mu);
        impl->scripted[text(b, "path")].push_back({b.value("after", 0), b.value("reply", Json::object())});
        return Json{{"ok", true}};
    });
}

void ConfirmRelay::script(const std::string& path, const Json& reply, int after) {
    std::lock_guard g(impl_->mu);
    impl_->scripted[path].push_back({after, reply});
}

// Stays set until a create builds its own reply; calling it again before then replaces the number
// instead of adding to it.
void ConfirmRelay::short_next_create(int by) {
    std::lock_guard g(impl_->mu);
    impl_->short_by = by;
}

void ConfirmRelay::open(const std::string& token) {
    std::lock_guard g(impl_->mu);
    impl_->open(token);
}

void ConfirmRelay::answer(const std::string& token, const std::string& a, const Json& balance,
                          const std::string& name, const std::string& note) {
    std::lock_guard g(impl_->mu);
    impl_->answer(token, a, balance, name, note);
}

std::vector<Json> ConfirmRelay::creates() const {
    std::lock_guard g(impl_->mu);
    return impl_->creates;
}
std::vector<Json> ConfirmRelay::status_asks() const {
    std::lock_guard g(impl_->mu);
    return impl_->status_asks;
}
std::vector<Json> ConfirmRelay::cancels() const {
    std::lock_guard g(impl_->mu);
    return impl_->cancels;
}

void ConfirmRelay::add_code(const std::string& code, const Json& ca) {
    std::lock_guard g(impl_->mu);
    impl_->codes[code] = ca;
}
void ConfirmRelay::set_linked(bool linked) {
    std::lock_guard g(impl_->mu);
    impl_->linked = linked;
}
bool ConfirmRelay::linked() const {
    std::lock_guard g(impl_->mu);
    return impl_->linked;
}
std::string ConfirmRelay::tick(const std::string& company, const std::string& due_id, const Json& done,
                               const Json& by) {
    std::lock_guard g(impl_->mu);
    return impl_->tick(company, due_id, done, by);
}
std::vector<Json> ConfirmRelay::link_bodies() const {
    std::lock_guard g(impl_->mu);
    return impl_->link_bodies;
}
std::vector<Json> ConfirmRelay::pushes() const {
    std::lock_guard g(impl_->mu);
    return impl_->pushes;
}
std::vector<Json> ConfirmRelay::acks() const {
    std::lock_guard g(impl_->mu);
    return impl_->acks;
}

}  // namespace zandrel::testing
