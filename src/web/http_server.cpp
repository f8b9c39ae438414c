#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "util/errors.hpp"

namespace zandrel::web {

namespace {

bool is_disconnect(int err) {
    return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT || err == ENOTCONN ||
           err == ESHUTDOWN;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Closes a connection after a refusal without losing the reply: the write
// side is shut first and what the client still sends is read and dropped for
// a short while, so the kernel does not answer it with a reset.
void lingering_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t dropped = 0;
    while (dropped < 64u * 1024 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
    ::close(fd);
}

void print_error(const Peer& peer, const std::string& what) {
    std::string msg = "----------------------------------------\n"
                      "Exception occurred during processing of request from ('" +
                      peer.host + "', " + std::to_string(peer.port) + ")\n" + what +
                      "\n----------------------------------------\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string_view reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::string http_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---- Connection -------------------------------------------------------------

bool Connection::fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char tmp[16384];
    while (true) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "recv");
    }
}

bool Connection::read_line(std::string& line, size_t limit) {
    line.clear();
    while (true) {
        size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            if (lf - pos_ > limit) throw std::length_error("line too long");
            line.assign(buf_, pos_, lf - pos_);
            pos_ = lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (buf_.size() - pos_ > limit) throw std::length_error("line too long");
        if (!fill()) {
            if (pos_ == buf_.size()) return false;
            line.assign(buf_, pos_, std::string::npos);
            pos_ = buf_.size();
            return true;
        }
    }
}

size_t Connection::read_exact(std::string& out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (pos_ == buf_.size() && !fill()) break;
        size_t take = std::min(n - got, buf_.size() - pos_);
        out.append(buf_, pos_, take);
        pos_ += take;
        got += take;
    }
    return got;
}

void Connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// ---- Exchange ---------------------------------------------------------------

const std::string& Exchange::raw_body() {
    if (body_read_) return body_;
    body_read_ = true;
    std::string te = lower_ascii(head_.header_or("Transfer-Encoding", ""));
    if (te.find("chunked") != std::string::npos) {
        std::string line;
        while (true) {
            try {
                if (!conn_.read_line(line, 4096)) return body_;  // the stream ended
            } catch (const std::length_error&) {
                close_ = true;
                throw ValidationError("chunk size line is too long");
            }
            auto size = parse_chunk_size(line);
            if (!size) {
                close_ = true;
                throw ValidationError("invalid chunk size: '" + line.substr(0, 40) + "'");
            }
            if (*size == 0) {
                conn_.read_line(line, 4096);  // the empty line that ends the body
                return body_;
            }
            if (*size > kMaxBody || body_.size() + *size > kMaxBody) {
                close_ = true;
                throw PayloadTooLarge();
            }
            size_t got = conn_.read_exact(body_, static_cast<size_t>(*size));
            if (got < *size) return body_;
            conn_.read_line(line, 4096);  // the line end after the data
        }
    }
    std::string cl = head_.header_or("Content-Length", "");
    if (cl.empty()) return body_;
    auto n = parse_content_length(cl);
    if (!n) {
        close_ = true;
        throw ValidationError("Content-Length is not a whole number: '" + cl.substr(0, 40) + "'");
    }
    if (*n > kMaxBody) {
        close_ = true;
        throw PayloadTooLarge();
    }
    if (*n == 0) return body_;
    body_.reserve(static_cast<size_t>(*n));
    conn_.read_exact(body_, static_cast<size_t>(*n));
    return body_;
}

void Exchange::write_reply(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(code);
    out += ' ';
    out += reason_phrase(code);
    out += "\r\nServer: ";
    out += server_name_;
    out += "\r\nDate: ";
    out += http_date();
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (close_) out += "Connection: close\r\n";
    out += "\r\n";
    out.append(body.data(), body.size());
    replied_ = true;
    conn_.write_all(out);
}

void Exchange::send(int code, std::string_view body, std::string_view ctype) {
    write_reply(code,
                {{"Content-Type", std::string(ctype)},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-store"}},
                body);
}

void Exchange::send(int code, const Json& body) { send(code, util::dump(body, util::kCompact), kJsonType); }

void Exchange::send_with_headers(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
    auto all = headers;
    bool has_len = false;
    for (const auto& h : all)
        if (ascii_iequals(h.first, "Content-Length")) has_len = true;
    if (!has_len) all.emplace_back("Content-Length", std::to_string(body.size()));
    write_reply(code, all, body);
}

// ---- HttpServer -------------------------------------------------------------

HttpServer::HttpServer(ServerOptions opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port = std::to_string(opts_.port);
    const char* host = opts_.host.empty() ? nullptr : opts_.host.c_str();
    int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
    if (rc != 0) {
        throw std::system_error(rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL, std::generic_category(),
                                "cannot resolve " + opts_.host + ": " + ::gai_strerror(rc));
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        int e = errno;
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(), "socket");
    }
    int one = 1;
    // Lets a restarted server bind while old connections linger in TIME_WAIT;
    // on Linux it does not let two servers listen on one port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, opts_.backlog) != 0) {
        int e = errno;
        ::close(fd);
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(),
                                "cannot listen on " + opts_.host + ":" + std::to_string(opts_.port));
    }
    ::freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listen_fd_ = fd;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    accept_thread_ = std::thread([this] { serve_forever(); });
}

void HttpServer::serve_forever() {
    while (!stopping_.load()) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_.load()) break;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            break;
        }
        Peer peer;
        char buf[INET6_ADDRSTRLEN] = {0};
        if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
            peer.port = ntohs(a->sin6_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
            peer.port = ntohs(a->sin_port);
        }
        peer.host = buf;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_.load()) {
                ::close(fd);
                break;
            }
            open_fds_.insert(fd);
            active_.fetch_add(1);
        }
        try {
            std::thread([this, fd, peer] { run_connection(fd, peer); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> g(mu_);
            open_fds_.erase(fd);
            active_.fetch_sub(1);
            ::close(fd);
        }
    }
}

void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_.store(true);
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [this] { return active_.load() == 0; });
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void HttpServer::run_connection(int fd, Peer peer) {
    Connection conn(fd);
    bool linger = false;
    try {
        while (true) {
            // The head: everything up to the empty line.
            std::optional<size_t> end;
            while (!(end = find_head_end(std::string_view(conn.buffer()).substr(conn.buffer_pos())))) {
                if (conn.buffer().size() - conn.buffer_pos() > kMaxHead) break;
                if (!conn.fill()) {
                    end.reset();
                    break;
                }
            }
            size_t avail = conn.buffer().size() - conn.buffer_pos();
            if (!end) {
                if (avail == 0) break;  // the client closed between requests
                if (avail <= kMaxHead) break;  // closed in the middle of a head
                RequestHead none;
                Exchange ex(conn, none, peer, opts_.server_name);
                ex.close_after();
                ex.send(431, Json{{"ok", false}, {"error", "Request header fields too large"}});
                linger = true;
                break;
            }
            std::string_view head_text(conn.buffer().data() + conn.buffer_pos(), *end);
            RequestHead head;
            ParseOutcome parsed = parse_request_head(head_text, head);
            conn.buffer_pos() += *end;
            if (parsed.status != 0) {
                Exchange ex(conn, RequestHead{}, peer, opts_.server_name);
                ex.close_after();
                ex.send(parsed.status, Json{{"ok", false}, {"error", parsed.reason}});
                linger = true;
                break;
            }
            bool keep = head.keep_alive();
            std::string te = lower_ascii(head.header_or("Transfer-Encoding", ""));
            bool chunked = te.find("chunked") != std::string::npos;
            std::optional<uint64_t> length;
            bool bad_length = false;
            if (!chunked) {
                std::string cl = head.header_or("Content-Length", "");
                if (!cl.empty()) {
                    length = parse_content_length(cl);
                    bad_length = !length;
                }
            }
            Exchange ex(conn, std::move(head), peer, opts_.server_name);
            if (length && *length > kMaxBody) {
                // Refused before a byte of the body is read.
                ex.close_after();
                ex.send(413, Json{{"ok", false}, {"error", PayloadTooLarge().what()}});
                linger = true;
                break;
            }
            try {
                handler_(ex);
            } catch (const PayloadTooLarge& e) {
                ex.close_after();
                if (!ex.replied()) ex.send(413, Json{{"ok", false}, {"error", e.what()}});
                linger = true;
                break;
            }
            if (!ex.replied()) {
                ex.close_after();
                ex.send(500, Json{{"ok", false}, {"error", "no reply"}});
                break;
            }
            if (ex.closing() || !keep) {
                linger = ex.closing();
                break;
            }
            // A body that the route did not read is skipped, so the next
            // request starts where it should.
            if (!ex.body_read()) {
                if (chunked || bad_length) break;
                if (length && *length > 0) {
                    std::string sink;
                    if (conn.read_exact(sink, static_cast<size_t>(*length)) < *length) break;
                }
            }
        }
    } catch (const std::system_error& e) {
        if (!is_disconnect(e.code().value())) print_error(peer, e.what());
    } catch (const std::exception& e) {
        print_error(peer, e.what());
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        open_fds_.erase(fd);
    }
    if (linger) lingering_close(fd);
    else ::close(fd);
    // Nothing of `this` is touched after the count drops: `stop` may return
    // and the server be destroyed at once.
    std::lock_guard<std::mutex> g(mu_);
    active_.fetch_sub(1);
    idle_.notify_all();
}

}  // namespace zandrel::web
