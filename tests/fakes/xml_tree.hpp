#pragma once
// A small element tree of a request, as the simulator reads what it is sent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace zandrel::fakes::xml {

struct Node {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string text;
    std::vector<std::unique_ptr<Node>> kids;

    std::string attr(const std::string& name) const {
        for (const auto& [k, v] : attrs)
            if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
        return {};
    }
    const Node* child(const std::string& t) const {
        for (const auto& k : kids)
            if (util::ascii_lower(k->tag) == util::ascii_lower(t)) return k.get();
        return nullptr;
    }
    std::vector<const Node*> children(const std::string& t) const {
        std::vector<const Node*> out;
        for (const auto& k : kids)
            if (util::ascii_lower(k->tag) == util::ascii_lower(t)) out.push_back(k.get());
        return out;
    }
    std::string child_text(const std::string& t) const {
        const Node* c = child(t);
        return c ? util::trim(c->text) : std::string();
    }
};

// The tree of a whole document; nullptr when it is no well-formed XML.
std::unique_ptr<Node> parse_xml(const std::string& text);

}  // namespace zandrel::fakes::xml
