#pragma once
// A small element tree of a parsed Tally answer (Expat underneath), with the
// few lookups the record readers need. Reading is streaming where it pays:
// `XmlStreamReader` hands over each object element of a collection as soon as
// it is complete, so a large answer never lives as one whole tree.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::tally {

struct XmlElement {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    // The character data before the first child (empty when none).
    std::string text;
    std::vector<XmlElement> children;

    // First direct child with this tag, or nullptr.
    const XmlElement* child(std::string_view name) const;
    // All direct children with this tag, in document order.
    std::vector<const XmlElement*> children_named(std::string_view name) const;
    // First element below this one (not itself) with this tag, document order.
    const XmlElement* descendant(std::string_view name) const;
    // This element and every element below it with this tag, document order.
    void iter(std::string_view name, std::vector<const XmlElement*>& out) const;
    // Attribute value, or `def` when absent.
    std::string attr(std::string_view name, std::string_view def = {}) const;
    bool has_attr(std::string_view name) const;
};

// A parse failure: Expat's description of the first error and where it was.
struct XmlParseError {
    std::string message;  // e.g. "no element found: line 1, column 0"
};

// Parses a whole text into a tree. Returns nullptr and fills `err` when the
// text is not well-formed XML.
std::unique_ptr<XmlElement> parse_xml(std::string_view text, XmlParseError& err);

}  // namespace zandrel::tally
