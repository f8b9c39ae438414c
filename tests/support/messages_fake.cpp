#include "messages_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/text.hpp"

namespace zandrel::testing {

namespace {

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 529: return "Overloaded";
        default: return "Status";
    }
}

Json message_with(Json content, const std::string& model, Json usage, const std::string& stop) {
    Json m = Json::object();
    m["id"] = "msg_fake";
    m["type"] = "message";
    m["role"] = "assistant";
    m["model"] = model;
    m["content"] = std::move(content);
    m["stop_reason"] = stop;
    m["usage"] = std::move(usage);
    return m;
}

}  // namespace

std::string MessagesFake::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
    return {};
}

bool MessagesFake::Request::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (util::ascii_lower(h.first) == util::ascii_lower(name)) return true;
    return false;
}

Json MessagesFake::Request::json() const { return util::parse_or_discarded(body); }

MessagesFake::MessagesFake() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("messages fake: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("messages fake: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

MessagesFake::~MessagesFake() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.joinable()) w.join();
}

std::string MessagesFake::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages"; }

void MessagesFake::push(Reply r) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(r));
}

void MessagesFake::set_responder(std::function<Reply(const Request&)> f) {
    std::lock_guard lk(mu_);
    responder_ = std::move(f);
}

std::vector<MessagesFake::Request> MessagesFake::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

size_t MessagesFake::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

void MessagesFake::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

void MessagesFake::handle(int fd) {
    // Read the head, then Content-Length bytes of body; give up on a client
    // that goes quiet for 10 s or once the fake is stopping.
    std::string buf;
    size_t head_end = std::string::npos;
    size_t want = 0;
    auto read_more = [&]() -> bool {
        for (int waited = 0; waited < 10000 && !stop_; waited += 50) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            char tmp[65536];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
            return true;
        }
        return false;
    };
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return;

    Request req;
    std::string head = buf.substr(0, head_end);
    auto lines = util::split(head, "\r\n");
    if (lines.empty()) return;
    auto first = util::split(lines[0], " ");
    if (first.size() >= 2) {
        req.method = first[0];
        req.path = first[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string k = lines[i].substr(0, colon);
        std::string v = util::trim(lines[i].substr(colon + 1));
        if (util::ascii_lower(k) == "content-length") want = std::stoul(v);
        req.headers.emplace_back(k, v);
    }
    while (buf.size() < head_end + 4 + want)
        if (!read_more()) return;
    req.body = buf.substr(head_end + 4, want);

    Reply reply;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
        } else if (responder_) {
            auto f = responder_;
            reply = f(req);
        } else {
            reply = error(500, "messages fake: no scripted reply");
        }
    }
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reply.drop || stop_) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
}

// ---- reply builders -----------------------------------------------------------

Json MessagesFake::default_usage() {
    return Json{{"input_tokens", 100}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}, {"output_tokens", 20}};
}

MessagesFake::Reply MessagesFake::text(const std::string& t, const std::string& model, Json usage) {
    return texts({t}, model, std::move(usage));
}

MessagesFake::Reply MessagesFake::texts(const std::vector<std::string>& ts, const std::string& model, Json usage) {
    Json content = Json::array();
    for (const auto& t : ts) content.push_back(Json{{"type", "text"}, {"text", t}});
    return message(message_with(std::move(content), model, std::move(usage), "end_turn"));
}

MessagesFake::Reply MessagesFake::tool_use(const std::vector<ToolCall>& calls, const std::string& model, Json usage,
                                           const std::string& preface) {
    Json content = Json::array();
    if (!preface.empty()) content.push_back(Json{{"type", "text"}, {"text", preface}});
    for (const auto& c : calls) {
        Json b = Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}};
        if (!c.input.is_null()) b["input"] = c.input;
        content.push_back(std::move(b));
    }
    return message(message_with(std::move(content), model, std::move(usage), "tool_use"));
}

MessagesFake::Reply MessagesFake::message(Json msg) {
    Reply r;
    r.body = util::dump(msg, util::kCompact);
    return r;
}

MessagesFake::Reply MessagesFake::error(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

MessagesFake::Reply MessagesFake::overloaded() {
    return error(529, R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})");
}

MessagesFake::Reply MessagesFake::slow(Reply r, std::chrono::milliseconds delay) {
    r.delay = delay;
    return r;
}

MessagesFake::Reply MessagesFake::dropped() {
    Reply r;
    r.drop = true;
    return r;
}

}  // namespace zandrel::testing
