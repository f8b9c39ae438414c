#pragma once
// A fake outside web accounting software, as the posting pipeline's pull sees
// it: GET /kivo-ai/tally-export answers a posting payload after checking the
// bearer key and records the `since` it was asked for; GET /kivo-ai/ping
// answers that it is there. On demand it misbehaves: 401, 404, 500, a body
// with a byte-order mark, an empty body, a body larger than the pull reads,
// or a redirect to another host. Binds 127.0.0.1 on a free port.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zandrel::testing {

class LoopbackHttp;

class OutsideSoftware {
public:
    enum class Mode { normal, unauthorized, forbidden, not_found, server_error, bom, empty, oversized, redirect };

    // `key` empty: no key is asked for.
    explicit OutsideSoftware(std::string key = "", Json payload = nullptr);
    ~OutsideSoftware();

    std::string url() const;  // "http://127.0.0.1:<port>"
    void set_mode(Mode m);
    void set_payload(Json p);
    // The decoded `since` of every export request, none when it had none.
    std::vector<std::optional<std::string>> since_seen() const;
    // The Authorization header of every export request ("" when absent).
    std::vector<std::string> auth_seen() const;
    // The raw request targets, in order.
    std::vector<std::string> targets() const;

private:
    mutable std::mutex mu_;
    std::string key_;
    Json payload_;
    Mode mode_ = Mode::normal;
    std::vector<std::optional<std::string>> since_;
    std::vector<std::string> auth_;
    std::unique_ptr<LoopbackHttp> http_;
};

}  // namespace zandrel::testing
