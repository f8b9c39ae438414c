/*
 * Builds a tree of Node objects from XML text through expat's callbacks. TreeBuilder's stack holds
 * the path from the root to the element now open, so a new node is hung below the top and text
 * goes to it.
 */
#include "fakes/xml_tree.hpp"

#include <expat.h>

namespace zandrel::fakes::xml {

namespace {

struct TreeBuilder {
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;

    static void start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* b = static_cast<TreeBuilder*>(ud);
        auto n = std::make_unique<Node>();
        n->tag = name;
        for (int i = 0; atts[i]; i += 2) n->attrs.emplace_back(atts[i], atts[i + 1]);
        // Taken before the move empties n; the node itself stays at the same address.
        Node* raw = n.get();
        if (b->stack.empty())
            b->root = std::move(n);
        else
            b->stack.back()->kids.push_back(std::move(n));
        b->stack.push_back(raw);
    }
    static void end(void* ud, const XML_Char*) { static_cast<TreeBuilder*>(ud)->stack.pop_back(); }
    static void chars(void* ud, const XML_Char* s, int len) {
        auto* b = static_cast<TreeBuilder*>(ud);
        // Appends, because expat may hand over one run of text in several calls.
        if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
    }
};

}  // namespace

std::unique_ptr<Node> parse_xml(const std::string& text) {
    TreeBuilder b;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, &TreeBuilder::start, &TreeBuilder::end);
    XML_SetCharacterDataHandler(p, &TreeBuilder::chars);
    bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok) return nullptr;
    // Reached after a full parse, so the stack is empty again.
    return std::move(b.root);
}

}  // namespace zandrel::fakes::xml
