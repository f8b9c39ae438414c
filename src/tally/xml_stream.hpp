#pragma once
// The Expat-based tree builder behind `parse_xml` and the streaming
// collection reader. Internal to the tally family.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tally/records.hpp"
#include "tally/xml.hpp"
#include "util/xml_parser.hpp"

namespace zandrel::tally::detail {

// The parser holder the whole program shares (see util/xml_parser.hpp).
using util::expat_parse;
using util::ExpatParser;

class TreeBuilder {
public:
    // Called when an element closes, with its depth (root = 0). Returning true
    // consumes the element: it is not attached to its parent.
    using CloseHook = std::function<bool(XmlElement& el, int depth)>;
    // Called when an element opens, with its depth.
    using OpenHook = std::function<void(const XmlElement& el, int depth)>;

    TreeBuilder() = default;
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    void on_open(OpenHook h) { open_ = std::move(h); }
    void on_close(CloseHook h) { close_ = std::move(h); }
    // Parses the whole text. False on a parse error (see error()).
    bool parse(std::string_view text);
    const std::string& error() const { return error_; }
    std::unique_ptr<XmlElement> take_root() { return std::move(root_); }
    // The element currently open at this depth (valid inside hooks).
    XmlElement* open_at(int depth) { return depth >= 0 && size_t(depth) < stack_.size() ? &stack_[depth] : nullptr; }

private:
    static void start_cb(void* ud, const char* name, const char** attrs);
    static void end_cb(void* ud, const char* name);
    static void text_cb(void* ud, const char* s, int len);

    ExpatParser parser_{this, &TreeBuilder::start_cb, &TreeBuilder::end_cb, &TreeBuilder::text_cb};
    std::vector<XmlElement> stack_;
    std::vector<char> had_child_;
    std::unique_ptr<XmlElement> root_;
    OpenHook open_;
    CloseHook close_;
    std::string error_;
};

// Reads the object elements out of a collection answer (already decoded and
// cleaned), handing each over as soon as it is complete. Raises TallyError for
// an answer that is no XML (with the diagnosis of the port), a LINEERROR, or
// another program's answer, and TallyAnswerError (kNoCollection) for one with
// no COLLECTION element and no object of the type: only a collection says
// "none". `url` and `request` serve the diagnosis.
void read_collection_answer(const std::string& url, const std::string& request, const std::string& text,
                            const std::string& obj_type, const std::function<void(const XmlElement&)>& on_object);

// The rows of a voucher index answer (objects with GUID, ALTERID and DATE),
// read without a tree: only the text of those fields is kept. Gives the same
// rows and raises the same errors as `read_voucher_index_tree`.
std::vector<VoucherIndexRow> read_voucher_index(const std::string& url, const std::string& request,
                                                const std::string& text);
// The same read through `read_collection_answer` and its element per voucher.
std::vector<VoucherIndexRow> read_voucher_index_tree(const std::string& url, const std::string& request,
                                                     const std::string& text);
// The rows of a voucher id answer (objects with GUID and ALTERID), read as the
// voucher index is.
std::vector<VoucherIdRow> read_voucher_ids(const std::string& url, const std::string& request,
                                           const std::string& text);

}  // namespace zandrel::tally::detail
