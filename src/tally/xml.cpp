/*
 * Builds an element tree from Expat's callbacks and answers lookups on it. The start callback
 * pushes an element on a stack, the text callback appends to the innermost one, and the end
 * callback pops it and moves it into its parent, or into the root slot once the stack is empty.
 * The stack and the had-child flags grow and shrink together. Lookups by tag return pointers into
 * the tree, so these must not outlive it.
 */
#include "tally/xml.hpp"

#include <exception>

#include "tally/xml_stream.hpp"

namespace zandrel::tally {

const XmlElement* XmlElement::child(std::string_view name) const {
    for (const auto& c : children)
        if (c.tag == name) return &c;
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view name) const {
    std::vector<const XmlElement*> out;
    for (const auto& c : children)
        if (c.tag == name) out.push_back(&c);
    return out;
}

// Depth first: a child's whole subtree is searched before its next sibling, so with children b
// (holding an x) and x, the x inside b is found.
const XmlElement* XmlElement::descendant(std::string_view name) const {
    for (const auto& c : children) {
        if (c.tag == name) return &c;
        if (const XmlElement* d = c.descendant(name)) return d;
    }
    return nullptr;
}

void XmlElement::iter(std::string_view name, std::vector<const XmlElement*>& out) const {
    if (tag == name) out.push_back(this);
    for (const auto& c : children) c.iter(name, out);
}

std::string XmlElement::attr(std::string_view name, std::string_view def) const {
    for (const auto& [k, v] : attrs)
        if (k == name) return v;
    return std::string(def);
}

bool XmlElement::has_attr(std::string_view name) const {
    for (const auto& [k, v] : attrs)
        if (k == name) return true;
    return false;
}

namespace detail {

void TreeBuilder::start_cb(void* ud, const char* name, const char** attrs) {
    auto* self = static_cast<TreeBuilder*>(ud);
    if (self->parser_.failed()) return;
    XmlElement el;
    el.tag = name;
    for (int i = 0; attrs[i]; i += 2) el.attrs.emplace_back(attrs[i], attrs[i + 1]);
    // Runs before the push, while back() is still the parent. From here on the parent's text is
    // dropped: "ab", a child, then "cd" leaves "ab".
    if (!self->had_child_.empty()) self->had_child_.back() = 1;
    self->stack_.push_back(std::move(el));
    self->had_child_.push_back(0);
    if (self->open_) {
        // An exception must not unwind through Expat's C frames, so the parser holder keeps it,
        // and later start and end callbacks return at once.
        try {
            self->open_(self->stack_.back(), int(self->stack_.size()) - 1);
        } catch (...) {
            self->parser_.fail(std::current_exception());
        }
    }
}

void TreeBuilder::end_cb(void* ud, const char*) {
    auto* self = static_cast<TreeBuilder*>(ud);
    if (self->parser_.failed()) return;
    int depth = int(self->stack_.size()) - 1;
    bool consumed = false;
    // The element is still on the stack here, so the hook can reach it and its ancestors through
    // open_at().
    if (self->close_) {
        try {
            consumed = self->close_(self->stack_.back(), depth);
        } catch (...) {
            self->parser_.fail(std::current_exception());
            return;
        }
    }
    XmlElement el = std::move(self->stack_.back());
    self->stack_.pop_back();
    self->had_child_.pop_back();
    // The root is kept even when the hook consumed it.
    if (self->stack_.empty()) {
        self->root_ = std::make_unique<XmlElement>(std::move(el));
    } else if (!consumed) {
        self->stack_.back().children.push_back(std::move(el));
    }
}

void TreeBuilder::text_cb(void* ud, const char* s, int len) {
    auto* self = static_cast<TreeBuilder*>(ud);
    if (self->stack_.empty()) return;
    // Expat may deliver one run of text in several pieces, hence the append.
    if (!self->had_child_.back()) self->stack_.back().text.append(s, size_t(len));
}

bool TreeBuilder::parse(std::string_view text) {
    std::string error;
    bool ok = parser_.parse(text, error);
    if (!ok) error_ = std::move(error);
    return ok;
}

}  // namespace detail

std::unique_ptr<XmlElement> parse_xml(std::string_view text, XmlParseError& err) {
    detail::TreeBuilder b;
    if (!b.parse(text)) {
        err.message = b.error();
        return nullptr;
    }
    return b.take_root();
}

}  // namespace zandrel::tally
