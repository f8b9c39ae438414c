#pragma once
// The relay server's side of balance confirmations and of the accountant
// link, added to a RelayFake:
// - "/relay/pc/confirm/create" answers a token and a link per sent item
//   ("cf-1", "cf-2", ... and <relay>/c/<token>) and keeps each request;
//   "/relay/pc/confirm/status" reports the requests asked that a party
//   opened or answered (all seven keys); "/relay/pc/confirm/cancel" marks them.
// - "/relay/pc/ca/link" knows the codes a test adds (any other code is
//   refused); "/relay/pc/ca/unlink" forgets the link; "/relay/pc/ca/push"
//   keeps the summary and answers `linked` and the filing ticks not yet
//   acknowledged; "/relay/pc/ca/ack" acknowledges them.
// A test scripts the answers: a whole reply for the n-th next call of a path,
// a create reply short by some items, the link removed on the server.
//
// The same under "/test/" for the browser tests: POST /test/confirm/answer
// {token, answer, their_balance, name, note}, /test/confirm/open {token},
// /test/confirm/requests, /test/ca/code {code, ca}, /test/ca/tick {company,
// due_id, done, by}, /test/ca/state, /test/script {path, reply, after}.
//
// Threads: every member may be called from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/relay_fake.hpp"
#include "util/json.hpp"

namespace zandrel::testing {

class ConfirmRelay {
public:
    explicit ConfirmRelay(RelayFake& relay);
    ConfirmRelay(const ConfirmRelay&) = delete;
    ConfirmRelay& operator=(const ConfirmRelay&) = delete;

    // The call of `path` that comes after `after` more calls answers `reply`
    // as it is, in place of the fake's own answer.
    void script(const std::string& path, const Json& reply, int after = 0);
    // The next create answer holds `by` fewer items than were sent.
    void short_next_create(int by);

    // ---- the party's side ----------------------------------------------------------
    void open(const std::string& token);
    void answer(const std::string& token, const std::string& answer, const Json& their_balance = nullptr,
                const std::string& name = "", const std::string& note = "");
    // Every create body, in order; the token lists of the status calls and
    // of the cancel calls.
    std::vector<Json> creates() const;
    std::vector<Json> status_asks() const;
    std::vector<Json> cancels() const;

    // ---- the accountant's side -------------------------------------------------------
    // A code the link accepts, with the accountant's particulars.
    void add_code(const std::string& code, const Json& ca);
    // The server keeps (true) or has dropped (false) the link.
    void set_linked(bool linked);
    bool linked() const;
    // A filing tick waiting for the PC's next push; returns its id.
    std::string tick(const std::string& company, const std::string& due_id, const Json& done,
                     const Json& by = nullptr);
    std::vector<Json> link_bodies() const;
    std::vector<Json> pushes() const;
    std::vector<Json> acks() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zandrel::testing
