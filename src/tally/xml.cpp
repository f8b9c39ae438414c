#include "tally/xml.hpp"

#include <expat.h>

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

ExpatParser::ExpatParser(void* owner, StartHandler start, EndHandler end, TextHandler text) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) throw std::bad_alloc();
    XML_SetUserData(p, owner);
    XML_SetElementHandler(p, start, end);
    XML_SetCharacterDataHandler(p, text);
    parser_ = p;
}

ExpatParser::~ExpatParser() { XML_ParserFree(static_cast<XML_Parser>(parser_)); }

bool ExpatParser::parse(std::string_view text, std::string& error) {
    bool ok = expat_parse(parser_, text, error);
    if (failure_) std::rethrow_exception(failure_);
    return ok;
}

void ExpatParser::fail(std::exception_ptr e) {
    if (failure_) return;
    failure_ = std::move(e);
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void TreeBuilder::start_cb(void* ud, const char* name, const char** attrs) {
    auto* self = static_cast<TreeBuilder*>(ud);
    if (self->parser_.failed()) return;
    XmlElement el;
    el.tag = name;
    for (int i = 0; attrs[i]; i += 2) el.attrs.emplace_back(attrs[i], attrs[i + 1]);
    if (!self->had_child_.empty()) self->had_child_.back() = 1;
    self->stack_.push_back(std::move(el));
    self->had_child_.push_back(0);
    if (self->open_) {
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
    if (self->stack_.empty()) {
        self->root_ = std::make_unique<XmlElement>(std::move(el));
    } else if (!consumed) {
        self->stack_.back().children.push_back(std::move(el));
    }
}

void TreeBuilder::text_cb(void* ud, const char* s, int len) {
    auto* self = static_cast<TreeBuilder*>(ud);
    if (self->stack_.empty()) return;
    if (!self->had_child_.back()) self->stack_.back().text.append(s, size_t(len));
}

bool expat_parse(void* parser, std::string_view text, std::string& error) {
    auto* p = static_cast<XML_Parser>(parser);
    const size_t kChunk = 256 << 10;  // Expat copies its input: keep its buffer small
    size_t pos = 0;
    do {
        size_t len = std::min(kChunk, text.size() - pos);
        bool last = pos + len == text.size();
        if (XML_Parse(p, text.data() + pos, int(len), last) == XML_STATUS_ERROR) {
            error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + ": line " +
                    std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(p));
            return false;
        }
        pos += len;
    } while (pos < text.size());
    return true;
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
