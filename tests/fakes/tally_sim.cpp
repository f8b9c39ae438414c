/*
 * Runs an HTTP server on the loopback address that answers as Tally would, or misbehaves as its
 * Behaviour asks. One thread accepts connections and gives each its own thread, which reads a
 * single request, picks an answer by mode, sends it and closes. mu_ guards the behaviour, the
 * connections, the listening socket and the logs, books_mu_ guards the books, and hold_mu_ the
 * held imports. Each change of the books raises books_gen_, which goes to the renderer together
 * with the answer memo. stop() must end the acceptor before it joins the connection threads.
 */
#include "fakes/tally_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "fakes/answer_memo.hpp"
#include "util/text.hpp"

namespace zandrel::fakes {

std::string render_answer(const Books& books, const Behaviour& b, const std::string& request, bool* hang,
                          AnswerMemo* memo = nullptr, std::uint64_t books_gen = 0);
std::string line_error_answer(const std::string& message);

namespace {

// Tested before each read, so the buffer can pass it by one read.
constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;
constexpr std::size_t kKeptRequests = 1000;

const char* kLicenseAnswer =
    "<RESPONSE>\r\n<STATUS>Tally.ERP 9 / TallyPrime License Server is running</STATUS>\r\n"
    "<GATEWAYVERSION>Gateway Version: 3.0.7</GATEWAYVERSION>\r\n</RESPONSE>\r\n";
// Like kLicenseAnswer, this goes out with status 200, so only the body tells a client that it has
// not reached Tally's XML server.
const char* kWebPage =
    "<!DOCTYPE html>\r\n<html>\r\n<head><title>IIS Windows Server</title></head>\r\n"
    "<body><h1>Internet Information Services</h1><p>Welcome</p></body>\r\n</html>\r\n";

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads more bytes into buf; false on end or error. Gives up after `ms`
// without data so that a stop is noticed.
bool read_more(int fd, std::string& buf, const std::atomic<bool>& stopping) {
    char tmp[65536];
    for (;;) {
        if (stopping) return false;
        pollfd p{fd, POLLIN, 0};
        // The 100 ms only set how often `stopping` is looked at: a peer that stays silent is
        // waited for until it sends, closes or the simulator stops.
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

struct HttpRequest {
    std::string method, path, body;
};

// Reads the head up to the blank line, then the body by Content-Length or in chunks. False means
// that there is no whole request to answer, and serve() then just closes the connection.
bool read_request(int fd, HttpRequest& req, const std::atomic<bool>& stopping) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeader || !read_more(fd, buf, stopping)) return false;
    }
    std::string head = buf.substr(0, end);
    // A read may have brought the start of the body along with the head; those bytes must not be
    // lost.
    std::string rest = buf.substr(end + 4);
    auto lines = util::split(head, "\r\n");
    if (lines.empty()) return false;
    auto first = util::split(lines[0], " ");
    if (first.size() < 2) return false;
    req.method = first[0];
    req.path = first[1];
    std::size_t length = 0;
    bool chunked = false, expect = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string k = util::ascii_lower(util::trim(lines[i].substr(0, colon)));
        std::string v = util::ascii_lower(util::trim(lines[i].substr(colon + 1)));
        // A missing or unreadable length counts as 0 and gives an empty body.
        if (k == "content-length") length = static_cast<std::size_t>(std::strtoull(v.c_str(), nullptr, 10));
        if (k == "transfer-encoding" && v.find("chunked") != std::string::npos) chunked = true;
        if (k == "expect" && v == "100-continue") expect = true;
    }
    if (length > kMaxBody) return false;
    // Such a client holds its body back until it is told to go on, so this must come before the
    // reads below.
    if (expect) {
        static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(fd, cont, sizeof cont - 1)) return false;
    }
    if (!chunked) {
        while (rest.size() < length)
            if (!read_more(fd, rest, stopping)) return false;
        // Bytes after the stated length are dropped, as a connection carries one request only.
        req.body = rest.substr(0, length);
        return true;
    }
    // Chunked body.
    std::string body;
    // pos is the next unread place in `rest`, which only grows. For "5\r\nhello\r\n0\r\n\r\n" the
    // data starts at 3, pos moves on to 3 + 5 + 2 = 10, and the size of 0 there ends the body.
    std::size_t pos = 0;
    for (;;) {
        std::size_t eol;
        while ((eol = rest.find("\r\n", pos)) == std::string::npos)
            if (!read_more(fd, rest, stopping)) return false;
        // The size is hexadecimal, and strtoull stops at a ';', so chunk extensions are passed
        // over.
        std::size_t size = std::strtoull(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        if (body.size() + size > kMaxBody) return false;
        // Waits for the line break after the data as well, since pos steps over it.
        while (rest.size() < pos + size + 2)
            if (!read_more(fd, rest, stopping)) return false;
        body.append(rest, pos, size);
        pos += size + 2;
    }
    req.body = std::move(body);
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// ASCII and 0xA0 to 0xFF keep their value, the table covers what lies between, and the rest
// becomes '?', such as the rupee sign U+20B9.
char cp1252_byte(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    static const std::pair<char32_t, unsigned char> table[] = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
        {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
        {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
        {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
        {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    for (auto [c, b] : table)
        if (c == cp) return static_cast<char>(b);
    return '?';
}

}  // namespace

std::string encode_answer(std::string utf8, Encoding e) {
    switch (e) {
        case Encoding::Utf8: return utf8;
        case Encoding::Utf8Bom: return utf8.insert(0, "\xEF\xBB\xBF");
        case Encoding::Cp1252: {
            std::string out;
            out.reserve(utf8.size());
            for (char32_t cp : util::to_u32(utf8)) out += cp1252_byte(cp);
            return out;
        }
        default: break;
    }
    bool le = e == Encoding::Utf16LE || e == Encoding::Utf16LEBom;
    bool bom = e == Encoding::Utf16LEBom || e == Encoding::Utf16BEBom;
    std::string out;
    // No character takes more than twice its UTF-8 bytes in UTF-16; the 2 is for the byte order
    // mark.
    out.reserve(utf8.size() * 2 + 2);
    // Writes one 16-bit unit in the chosen byte order: 0x20B9 becomes B9 20 in little endian and
    // 20 B9 in big endian.
    auto unit = [&](char16_t u) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        if (le) {
            out += lo;
            out += hi;
        } else {
            out += hi;
            out += lo;
        }
    };
    if (bom) unit(0xFEFF);
    for (char32_t cp : util::to_u32(utf8)) {
        // Code points past 16 bits need a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
        // give D83D and lower ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// ------------------------------------------------------------- lifetime

TallySimulator::TallySimulator(Books books, std::uint16_t port, Behaviour behaviour)
    : books_(std::move(books)), memo_(std::make_unique<AnswerMemo>()), behaviour_(std::move(behaviour)), port_(port) {
    // Opened even when the mode is Refuse: this settles the port number for url() and lets a
    // failed bind throw from the constructor.
    open_listener();
    if (behaviour_.mode == Mode::Refuse) close_listener();
    // Started once the listener is settled, as from here on the acceptor opens and closes it.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TallySimulator::~TallySimulator() { stop(); }

std::string TallySimulator::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// With port_ at 0 the system picks a free port, which is then stored, so that opening again after
// a Refuse comes back on the same number.
void TallySimulator::open_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "tally simulator: socket");
    // Allows binding the port again while earlier connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 128) < 0) {
        // close may change errno, so it is saved first.
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "tally simulator: bind 127.0.0.1:" + std::to_string(port_));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
}

void TallySimulator::close_listener() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        // Both the acceptor and set_behaviour read -1 as a closed port, and a second call does
        // nothing.
        listen_fd_ = -1;
    }
}

void TallySimulator::stop() {
    // Only the first caller does the work; the destructor comes through here again after an
    // explicit stop().
    if (stopping_.exchange(true)) {
        if (acceptor_.joinable()) acceptor_.join();
        return;
    }
    stop_cv_.notify_all();
    // Once the acceptor is gone, no connection can be added and nobody polls the listening socket
    // any more.
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Done under mu_, because serve() closes the descriptor and sets `done` under it; a number
        // already closed could belong to another file by now. The shutdown wakes threads blocked
        // on their sockets.
        for (auto& c : conns_)
            if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
        // The connections are taken out so that the joins below run without mu_, which each
        // serve() needs in order to finish.
        conns.swap(conns_);
        close_listener();
    }
    stop_cv_.notify_all();
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
}

// Sets how many of the next imports are held and replaces an earlier count; it does not add to it.
void TallySimulator::hold_imports(std::size_t count, bool trickle) {
    std::lock_guard lk(hold_mu_);
    to_hold_ = count;
    trickle_held_ = trickle;
}

void TallySimulator::release_imports() {
    std::lock_guard lk(hold_mu_);
    to_hold_ = 0;
    // A count and not a flag: each hold waits for it to change from the value it saw, so a release
    // frees those waiting now but not an import held afterwards.
    ++releases_;
    hold_cv_.notify_all();
}

std::size_t TallySimulator::held_imports() const {
    std::lock_guard lk(hold_mu_);
    return held_;
}

// Waits until `count` imports are held at the same moment, and returns false if the time runs out
// first. A release lowers the number again.
bool TallySimulator::wait_held(std::size_t count, double seconds) const {
    std::unique_lock lk(hold_mu_);
    return hold_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return held_ >= count; });
}

// Only trickled holds notice a hang-up, so plain ones add nothing here.
std::vector<std::chrono::system_clock::time_point> TallySimulator::hang_ups() const {
    std::lock_guard lk(hold_mu_);
    return hang_ups_;
}

bool TallySimulator::wait_hang_ups(std::size_t count, double seconds) const {
    std::unique_lock lk(hold_mu_);
    return hold_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return hang_ups_.size() >= count; });
}

namespace {

// Whether the peer of `fd` has closed its side (or the connection broke);
// what it sent besides is dropped, as a held request is read whole.
bool peer_hung_up(int fd) {
    char tmp[512];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    // Zero bytes mean that the peer has closed its sending side; EAGAIN only means that it is
    // quiet.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// Keeps the connection's thread here until release_imports() or stop(). Returns true if the head
// of the answer has been sent, so that serve() sends just the body.
bool TallySimulator::hold_if_asked(int fd) {
    std::unique_lock lk(hold_mu_);
    if (to_hold_ == 0) return false;
    --to_hold_;
    ++held_;
    const bool trickle = trickle_held_;
    hold_cv_.notify_all();
    // Read under the same lock that counted this hold, so no release can slip in between unseen.
    const std::uint64_t release = releases_;
    // Carries no Content-Length, as the answer is not made yet; the closing of the connection
    // marks its end.
    static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n";
    const bool head = trickle && send_all(fd, kHead, sizeof kHead - 1);
    bool there = head;
    // 256 blanks every 50 ms: five kilobytes a second.
    const std::string blanks(256, ' ');
    while (releases_ == release && !stopping_) {
        hold_cv_.wait_for(lk, std::chrono::milliseconds(50));
        if (!there) continue;
        // Sending can block, and with the lock held it would also stop other holds and the
        // release.
        lk.unlock();
        there = !peer_hung_up(fd) && send_all(fd, blanks.data(), blanks.size());
        lk.lock();
        if (!there) {
            // `there` is false from now on, so a hang-up is noted once, while the import stays
            // held until released.
            hang_ups_.push_back(std::chrono::system_clock::now());
            hold_cv_.notify_all();
        }
    }
    --held_;
    return head;
}

// The acceptor alone opens and closes the listening socket, so no other
// thread closes a descriptor it may be polling.
void TallySimulator::accept_loop() {
    while (!stopping_) {
        int fd;
        {
            std::unique_lock<std::mutex> lk(mu_);
            // With fail_after at 3 the port stays open for three requests and closes after them; a
            // negative value closes it at once.
            bool refuse = behaviour_.mode == Mode::Refuse &&
                          (behaviour_.fail_after < 0 || since_behaviour_ >= behaviour_.fail_after);
            if (refuse && listen_fd_ >= 0) close_listener();
            if (!refuse && listen_fd_ < 0) {
                // If the port cannot be had just now, listen_fd_ stays -1 and the next round, 20
                // ms later, tries again.
                try {
                    open_listener();
                } catch (const std::exception&) {
                }
            }
            fd = listen_fd_;
            // Tells set_behaviour, which may be waiting, that the port is now as the behaviour
            // wants it.
            stop_cv_.notify_all();
            if (fd < 0) {
                stop_cv_.wait_for(lk, std::chrono::milliseconds(20));
                continue;
            }
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r <= 0) continue;
        int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        // Held until the thread is stored in its Conn, so neither prune() nor stop() sees one half
        // made.
        std::lock_guard<std::mutex> lk(mu_);
        prune();
        // A stop may have begun during the poll; the new connection is then closed and not served.
        if (stopping_) {
            ::close(cfd);
            break;
        }
        auto c = std::make_unique<Conn>();
        c->fd = cfd;
        Conn* raw = c.get();
        conns_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

// The caller holds mu_. `done` is the last thing a serving thread sets under that lock, so the
// join here does not wait for a thread that still needs it.
void TallySimulator::prune() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns true on a stop or when the peer has gone and false when the time is up; a negative `ms`
// sets no limit.
bool TallySimulator::wait_stop_or_peer_gone(int fd, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_) {
        if (ms >= 0 && std::chrono::steady_clock::now() >= until) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r > 0) {
            // Whatever arrives is read and dropped, or poll would report it again at once and the
            // loop would spin.
            char tmp[4096];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return true;
        }
    }
    return true;
}

// ------------------------------------------------------------ serving

void TallySimulator::serve(Conn* c) {
    int fd = c->fd;
    HttpRequest req;
    if (read_request(fd, req, stopping_)) {
        // A copy, so that a change of behaviour in mid-request applies to later requests only.
        Behaviour b = behaviour();
        bool head_sent = false;  // a trickled hold began the answer
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (req.method == "POST") {
                if (requests_.size() >= kKeptRequests) requests_.erase(requests_.begin());
                requests_.push_back(req.body);
            }
        }
        if (req.method == "POST") {
            ++request_count_;
            long n = since_behaviour_++;
            // n counts the POSTs before this one: with fail_after at 2 the requests with n 0 and 1
            // are answered normally and the third gets the mode.
            if (b.fail_after >= 0 && n < b.fail_after) b.mode = Mode::Normal;
            // Called with no lock held, so the callback may use the simulator's own methods.
            if (b.on_request) b.on_request(req.body);
            // Held before the import is applied, so the books stay as they were until the release.
            if (is_import_request(req.body)) head_sent = hold_if_asked(fd);
        }
        // If the client left during the delay, nothing is rendered or imported for it.
        if (b.delay_ms > 0 && wait_stop_or_peer_gone(fd, b.delay_ms)) b.mode = Mode::Silent;

        int status = 200;
        std::string body;
        bool hang = false, drop = false;
        bool encode = true;
        switch (b.mode) {
            case Mode::Silent: hang = true; break;
            case Mode::Refuse: drop = true; break;  // accepted just before the port closed
            case Mode::LineError: body = line_error_answer(b.line_error); break;
            case Mode::LicenseServer: body = kLicenseAnswer; break;
            case Mode::WebPage: body = kWebPage; break;
            case Mode::HttpError:
                status = b.http_status;
                body = "<html><body>" + std::to_string(status) + " " + reason(status) + "</body></html>";
                break;
            case Mode::Garbage: body = "Tally busy\x01 <ENVELOPE><BODY><DATA>&&& broken"; break;
            case Mode::Canned:
                body = b.canned;
                // Canned bytes go out exactly as given, so they can hold text that does not match
                // the declared charset.
                encode = false;
                break;
            default:
                if (req.method != "POST") {
                    body = "<RESPONSE>TallyPrime Server is Running</RESPONSE>";
                } else if (auto instead = b.replace ? b.replace(req.body) : std::nullopt) {
                    body = std::move(*instead);
                } else if (is_import_request(req.body)) {
                    // Takes books_mu_ exclusively itself, so the shared lock of the branch below
                    // must not be held here.
                    body = import_answer(b, req.body, &hang);
                } else {
                    std::shared_lock<std::shared_mutex> lk(books_mu_);
                    body = render_answer(books_, b, req.body, &hang, memo_.get(), books_gen_);
                }
        }
        if (hang) {
            wait_stop_or_peer_gone(fd, -1);
        } else if (drop) {
            // A linger time of zero makes close send a reset, so the client sees a broken
            // connection and not an orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            if (encode) body = encode_answer(std::move(body), b.encoding);
            bool utf16 = b.encoding != Encoding::Utf8 && b.encoding != Encoding::Utf8Bom && b.encoding != Encoding::Cp1252;
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                               "\r\nContent-Type: text/xml; charset=" +
                               (utf16 ? "utf-16" : b.encoding == Encoding::Cp1252 ? "windows-1252" : "utf-8") +
                               (b.declare_length ? "\r\nContent-Length: " + std::to_string(body.size()) : std::string()) +
                               "\r\nConnection: close\r\n\r\n";
            // Cut after the head was built: with 1000 bytes declared and 400 left, the client sees
            // an answer that ends too early.
            if (b.cut) body.resize(std::min(body.size(), b.cut(req.body, body)));
            if (b.mode == Mode::ResetMidAnswer) {
                send_all(fd, head.data(), head.size());
                send_all(fd, body.data(), body.size() / 2);
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else if (b.mode == Mode::Slow) {
                std::string all = head + body;
                // At least 1, since a step of 0 would never reach the end.
                std::size_t step = std::max<std::size_t>(1, b.trickle_bytes);
                for (std::size_t at = 0; at < all.size() && !stopping_; at += step) {
                    if (!send_all(fd, all.data() + at, std::min(step, all.size() - at))) break;
                    std::unique_lock<std::mutex> lk(mu_);
                    // Waits on the condition and does not sleep, so a stop ends the pause early;
                    // mu_ is free meanwhile.
                    stop_cv_.wait_for(lk, std::chrono::milliseconds(b.trickle_ms), [this] { return stopping_.load(); });
                }
            } else if (head_sent) {
                send_all(fd, body.data(), body.size());
            } else {
                if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), body.size());
            }
            // Ends the answer in an orderly way once its bytes are out; ResetMidAnswer leaves the
            // ending to the reset on close.
            if (b.mode != Mode::ResetMidAnswer) ::shutdown(fd, SHUT_WR);
        }
    }
    {
        // Closing and marking are one step under mu_, which lets stop() trust a descriptor whose
        // `done` is not set.
        std::lock_guard<std::mutex> lk(mu_);
        ::close(fd);
        c->done = true;
    }
}

// ------------------------------------------------------- public calls

void TallySimulator::set_behaviour(const Behaviour& b) {
    std::unique_lock<std::mutex> lk(mu_);
    behaviour_ = b;
    // fail_after counts from here, so setting the same behaviour again starts a new count.
    since_behaviour_ = 0;
    // Wait until the acceptor has opened or closed the port accordingly.
    bool refuse = b.mode == Mode::Refuse && b.fail_after <= 0;
    stop_cv_.notify_all();
    // On return the port is normally open or closed as asked; after five seconds the call returns
    // either way.
    stop_cv_.wait_for(lk, std::chrono::seconds(5),
                      [&] { return stopping_.load() || (refuse ? listen_fd_ < 0 : listen_fd_ >= 0); });
}

Behaviour TallySimulator::behaviour() const {
    std::lock_guard<std::mutex> lk(mu_);
    return behaviour_;
}

// Keeps the other settings but goes through set_behaviour, so the request count for fail_after
// starts again too.
void TallySimulator::set_mode(Mode m) {
    Behaviour b = behaviour();
    b.mode = m;
    set_behaviour(b);
}

Books TallySimulator::books() const {
    std::shared_lock<std::shared_mutex> lk(books_mu_);
    return books_;
}

// f runs with the books locked exclusively, so it must change them through its argument and not
// call methods that lock them again.
void TallySimulator::with_books(const std::function<void(Books&)>& f) {
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    f(books_);
    // Such a change may touch any voucher: what answers keep of the books is
    // made again now, while the caller changes them, not by the next request.
    memo_->prepare(books_, books_gen_);
}

void TallySimulator::set_open_companies(std::vector<std::string> names) {
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    books_.open = std::move(names);
}

namespace {
// The reference leads into the books, so callers hold books_mu_ for as long as they use it.
Company& company_of(Books& b, const std::string& name) {
    Company* c = b.find(name);
    if (!c) throw std::invalid_argument("tally simulator: no company '" + name + "'");
    return *c;
}
Voucher& voucher_of(Company& c, const std::string& guid) {
    Voucher* v = c.find_voucher(guid);
    if (!v) throw std::invalid_argument("tally simulator: no voucher " + guid + " in '" + c.name + "'");
    return *v;
}
}  // namespace

// A zero master id or an empty guid is filled in, while given ones are kept. The alteration id is
// new in any case, and the guid that results is returned.
std::string TallySimulator::add_voucher(const std::string& company, Voucher v) {
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    Company& c = company_of(books_, company);
    if (v.master_id == 0) v.master_id = c.next_master_id();
    if (v.guid.empty()) v.guid = c.guid_for(v.master_id);
    if (c.find_voucher(v.guid)) throw std::invalid_argument("tally simulator: voucher " + v.guid + " exists");
    v.alter_id = c.bump_voucher_alter_id();
    c.vouchers.push_back(std::move(v));
    return c.vouchers.back().guid;
}

void TallySimulator::alter_voucher(const std::string& company, const std::string& guid,
                                   const std::function<void(Voucher&)>& change) {
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    Company& c = company_of(books_, company);
    Voucher& v = voucher_of(c, guid);
    change(v);
    // Put back in case `change` overwrote it, so the voucher stays the same one to those who know
    // it by guid.
    v.guid = guid;
    v.alter_id = c.bump_voucher_alter_id();
}

void TallySimulator::delete_voucher(const std::string& company, const std::string& guid) {
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    Company& c = company_of(books_, company);
    auto it = std::find_if(c.vouchers.begin(), c.vouchers.end(), [&](const Voucher& v) { return v.guid == guid; });
    if (it == c.vouchers.end()) throw std::invalid_argument("tally simulator: no voucher " + guid);
    c.vouchers.erase(it);
    // A deletion is an alteration of the company's vouchers too.
    c.bump_voucher_alter_id();
}

// The voucher stays in the books with a new alteration id, unlike a deleted one.
void TallySimulator::cancel_voucher(const std::string& company, const std::string& guid) {
    alter_voucher(company, guid, [](Voucher& v) { v.cancelled = true; });
}

// The date is stored as given, without a check; imported vouchers hold theirs in ISO form.
void TallySimulator::backdate_voucher(const std::string& company, const std::string& guid, const std::string& date) {
    alter_voucher(company, guid, [&](Voucher& v) { v.date = date; });
}

// Holds the latest 1000 POST bodies at most, oldest first.
std::vector<std::string> TallySimulator::requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}

void TallySimulator::clear_requests() {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.clear();
    // Leaves since_behaviour_ alone, so a fail_after count under way goes on.
    request_count_ = 0;
}

// Renders straight from the books without a connection: mode, delay and encoding are not applied
// here, nor is an import taken into the books.
std::string TallySimulator::answer(const std::string& request, bool* hang) const {
    Behaviour b = behaviour();
    std::shared_lock<std::shared_mutex> lk(books_mu_);
    return render_answer(books_, b, request, hang, memo_.get(), books_gen_);
}

}  // namespace zandrel::fakes
