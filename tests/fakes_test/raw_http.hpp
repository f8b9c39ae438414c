#pragma once
// A bare HTTP/1.1 POST over a socket to 127.0.0.1, for looking at exactly what
// the simulator sends: status, headers and body bytes, or how it failed.
#include <cstdint>
#include <string>

namespace zandrel::fakes::testing {

struct RawReply {
    enum Outcome { Ok, Refused, TimedOut, Reset, Closed } outcome = Ok;
    int status = 0;
    std::string headers;
    std::string body;  // bytes as received
    int pieces = 0;    // reads that delivered body bytes
};

// Sends body as a POST and reads the whole answer; waits at most timeout_ms
// for each read. GET when method is "GET".
RawReply raw_post(std::uint16_t port, const std::string& body, int timeout_ms = 5000, const std::string& method = "POST");

}  // namespace zandrel::fakes::testing

#include <memory>
#include <vector>

namespace zandrel::fakes::testing {

// A parsed answer: just enough of a tree to check the shape of Tally's XML.
struct XNode {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;
    std::vector<std::unique_ptr<XNode>> kids;

    std::string attr(const std::string& name) const;
    const XNode* child(const std::string& tag) const;
    std::vector<const XNode*> children(const std::string& tag) const;
    std::string child_text(const std::string& tag) const;  // trimmed
    // Every element with the tag, in document order, this one included.
    void find_all(const std::string& tag, std::vector<const XNode*>& out) const;
};

// nullptr when the text is not well-formed XML.
std::unique_ptr<XNode> parse_xml(const std::string& text);

}  // namespace zandrel::fakes::testing
