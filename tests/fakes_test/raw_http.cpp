/*
 * Gives the tests a client that hides nothing: raw_post sends one request over a plain loopback
 * socket, gathers bytes until the connection ends or a wait runs out, and then splits head from
 * body. The second half turns such a body into a tree of XNode objects through expat, with lookups
 * that match names exactly, case included.
 */
#include "raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zandrel::fakes::testing {

// Reads until the peer closes, an error comes or a wait runs out; Content-Length does not end the
// loop. A failed read still has its bytes parsed, so a reset after the head reports both Reset and
// the status.
RawReply raw_post(std::uint16_t port, const std::string& body, int timeout_ms, const std::string& method) {
    RawReply r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Any connect failure counts as Refused, whatever errno says.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        r.outcome = RawReply::Refused;
        return r;
    }
    std::string req = method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    size_t head_end = std::string::npos;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        // The limit starts anew for each read, so a slow trickle can take far longer in total.
        if (n == 0) {
            r.outcome = RawReply::TimedOut;
            break;
        }
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0) {
            r.outcome = errno == ECONNRESET ? RawReply::Reset : RawReply::Closed;
            break;
        }
        if (got == 0) break;
        all.append(buf, static_cast<size_t>(got));
        // Tested before the head is looked for, so the read that completes the head is counted
        // once, below, and only if it brought body bytes too.
        if (head_end != std::string::npos) ++r.pieces;
        if (head_end == std::string::npos && (head_end = all.find("\r\n\r\n")) != std::string::npos &&
            all.size() > head_end + 4)
            ++r.pieces;
    }
    ::close(fd);
    if (head_end == std::string::npos) {
        // The peer closed before a whole head had arrived.
        if (r.outcome == RawReply::Ok) r.outcome = RawReply::Closed;
        return r;
    }
    r.headers = all.substr(0, head_end);
    r.body = all.substr(head_end + 4);
    // "HTTP/1.1 " takes nine characters, so the code starts at offset 9.
    if (r.headers.size() > 12) r.status = std::atoi(r.headers.c_str() + 9);
    // The name takes 16 characters with its colon and blank; a body of another size than announced
    // turns Ok into Closed.
    size_t cl = r.headers.find("Content-Length: ");
    if (r.outcome == RawReply::Ok && cl != std::string::npos &&
        std::strtoull(r.headers.c_str() + cl + 16, nullptr, 10) != r.body.size())
        r.outcome = RawReply::Closed;  // cut short
    return r;
}

}  // namespace zandrel::fakes::testing

#include <expat.h>

#include "util/text.hpp"

namespace zandrel::fakes::testing {

std::string XNode::attr(const std::string& name) const {
    for (const auto& [k, v] : attrs)
        if (k == name) return v;
    return {};
}
const XNode* XNode::child(const std::string& t) const {
    for (const auto& k : kids)
        if (k->tag == t) return k.get();
    return nullptr;
}
std::vector<const XNode*> XNode::children(const std::string& t) const {
    std::vector<const XNode*> out;
    for (const auto& k : kids)
        if (k->tag == t) out.push_back(k.get());
    return out;
}
std::string XNode::child_text(const std::string& t) const {
    const XNode* c = child(t);
    return c ? util::trim(c->text) : std::string();
}
void XNode::find_all(const std::string& t, std::vector<const XNode*>& out) const {
    if (tag == t) out.push_back(this);
    // Goes on below a match as well, so nested elements with the same tag are found.
    for (const auto& k : kids) k->find_all(t, out);
}

namespace {
struct Builder {
    std::unique_ptr<XNode> root;
    std::vector<XNode*> stack;
};
void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(ud);
    auto n = std::make_unique<XNode>();
    n->tag = name;
    for (int i = 0; atts[i]; i += 2) n->attrs.emplace_back(atts[i], atts[i + 1]);
    // The stack needs this address after n has been moved into the tree.
    XNode* raw = n.get();
    if (b->stack.empty()) b->root = std::move(n);
    else b->stack.back()->kids.push_back(std::move(n));
    b->stack.push_back(raw);
}
void on_end(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->stack.pop_back(); }
void on_chars(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(ud);
    if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
}
}  // namespace

std::unique_ptr<XNode> parse_xml(const std::string& text) {
    Builder b;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    // The part of the tree built before an error is dropped.
    return ok ? std::move(b.root) : nullptr;
}

}  // namespace zandrel::fakes::testing
