#pragma once
// The workbook's XML, read as a stream of events: one pass of Expat (through
// the shared parser holder, util/xml_parser.hpp) over one archive member,
// with the spreadsheet namespaces resolved. Inside the spreadsheet import.
//
// Namespaces are resolved here rather than by Expat: its namespace mode
// builds and hands over "<uri>|<local>" for every element, and comparing those
// long names was a good part of the time spent on a part of millions of tiny
// elements. The scope of each declaration is tracked by depth, and a prefix
// that nothing binds is refused as Expat refuses it.
//
// Errors: ReadError for XML that is not well formed (or an unbound prefix);
// an exception thrown by a handler stops the parser and is raised again by
// run().
//
// Threads: one object per thread.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "posting/excel_archive.hpp"
#include "util/xml_parser.hpp"

namespace zandrel::excel_import::detail {

// The namespaces the reader looks for; any other is `other`.
enum class Ns : std::uint8_t { none, main, office_rel, package_rel, other };

Ns ns_of(const char* uri);

// An element's name with its namespace resolved.
struct Name {
    Ns ns;
    const char* local;
};
inline bool is(const Name& n, Ns ns, const char* local) { return n.ns == ns && std::strcmp(n.local, local) == 0; }

// One pass over one part. Subclasses see the events.
class XmlPass {
public:
    XmlPass();
    virtual ~XmlPass() = default;
    XmlPass(const XmlPass&) = delete;
    XmlPass& operator=(const XmlPass&) = delete;

    void run(Archive& zip, const std::string& part);

protected:
    virtual void start(const Name& name, const char** atts) = 0;
    virtual void end() = 0;
    virtual void text(const char*, int) {}
    // Ends the pass early (what was wanted has been seen).
    void finish() { parser_.stop(); }
    int depth = 0;

    // An attribute without a prefix (these are in no namespace).
    static const char* attr(const char** atts, const char* name);
    // An attribute in namespace `ns`, whatever prefix names it.
    const char* attr(const char** atts, Ns ns, std::string_view local);

private:
    struct Binding {
        int depth;
        std::string prefix;  // empty for the default namespace
        Ns ns;
    };

    [[noreturn]] void unbound();
    Ns lookup(std::string_view prefix);
    void declare(const char** atts);
    Name resolve(const char* name);
    bool feed(const char* s, std::size_t n, bool last);
    bool done() const { return parser_.stopped() || parser_.failed(); }

    static void start_cb(void* ud, const char* name, const char** atts);
    static void end_cb(void* ud, const char* name);
    static void text_cb(void* ud, const char* s, int len);

    // The encoding the part's XML declaration names is followed.
    util::ExpatParser parser_{this, &XmlPass::start_cb, &XmlPass::end_cb, &XmlPass::text_cb, nullptr};
    std::string part_;
    std::vector<Binding> bindings_;
};

}  // namespace zandrel::excel_import::detail
