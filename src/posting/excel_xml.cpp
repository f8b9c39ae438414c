/*
 * Feeds one archive member to Expat piece by piece and passes elements and text on to a subclass,
 * with prefixes resolved against a stack of declarations. The start callback must raise the depth
 * and record declarations before it resolves the element's name, and the end callback undoes both
 * after the handler. No handler exception may unwind through Expat's C code, so the callbacks hand
 * it to the parser holder instead.
 */
#include "posting/excel_xml.hpp"

#include <exception>

#include "posting/excel_import.hpp"

namespace zandrel::excel_import::detail {

namespace {
const char* const kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* const kPackageRel = "http://schemas.openxmlformats.org/package/2006/relationships";
}  // namespace

Ns ns_of(const char* uri) {
    // An empty URI is what xmlns="" declares: it takes the default namespace away again.
    if (!*uri) return Ns::none;
    if (std::strcmp(uri, kMain) == 0) return Ns::main;
    if (std::strcmp(uri, kOfficeRel) == 0) return Ns::office_rel;
    if (std::strcmp(uri, kPackageRel) == 0) return Ns::package_rel;
    return Ns::other;
}

XmlPass::XmlPass() = default;

void XmlPass::run(Archive& zip, const std::string& part) {
    part_ = part;
    zip.stream(part, [this](const char* s, std::size_t n) { return feed(s, n, false); });
    // The empty last piece tells Expat the document is over, so a part cut short is refused. After
    // finish() it is left out, because the rest was never read.
    if (!done()) feed("", 0, true);
}

const char* XmlPass::attr(const char** atts, const char* name) {
    // Expat passes names and values in turn and ends the array with a null.
    for (int i = 0; atts[i]; i += 2)
        if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
    return nullptr;
}

const char* XmlPass::attr(const char** atts, Ns ns, std::string_view local) {
    for (int i = 0; atts[i]; i += 2) {
        const char* colon = std::strchr(atts[i], ':');
        if (!colon || local != colon + 1) continue;
        std::string_view prefix(atts[i], static_cast<std::size_t>(colon - atts[i]));
        // A declaration such as xmlns:r is passed over before the lookup, since "xmlns" itself has
        // no binding and lookup would throw.
        if (prefix != "xmlns" && lookup(prefix) == ns) return atts[i + 1];
    }
    return nullptr;
}

void XmlPass::unbound() {
    throw ReadError(part_ + " is not well-formed XML: unbound prefix (line " + std::to_string(parser_.line()) + ")");
}

Ns XmlPass::lookup(std::string_view prefix) {
    // Searched from the newest, so an inner declaration hides an outer one of the same prefix.
    for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b)
        if (b->prefix == prefix) return b->ns;
    if (prefix.empty()) return Ns::none;
    if (prefix == "xml") return Ns::other;
    unbound();
}

void XmlPass::declare(const char** atts) {
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        if (a[0] != 'x' || std::strncmp(a, "xmlns", 5) != 0 || (a[5] != '\0' && a[5] != ':')) continue;
        // The depth already counts this element, so end_cb removes the binding when this same
        // element closes.
        bindings_.push_back({depth, a[5] ? std::string(a + 6) : std::string(), ns_of(atts[i + 1])});
    }
}

// The local name points into Expat's own buffer and holds only during the callback; a subclass
// that needs it later must copy it.
Name XmlPass::resolve(const char* name) {
    const char* colon = std::strchr(name, ':');
    if (!colon) return {lookup({}), name};
    return {lookup(std::string_view(name, static_cast<std::size_t>(colon - name))), colon + 1};
}

// A handler's failure is raised by the parser holder; a pass ended by
// finish() stops the member's reading without an error.
bool XmlPass::feed(const char* s, std::size_t n, bool last) {
    if (parser_.feed(s, n, last)) return true;
    if (parser_.stopped()) return false;
    throw ReadError(part_ + " is not well-formed XML: " + parser_.error_text() + " (line " +
                    std::to_string(parser_.line()) + ")");
}

void XmlPass::start_cb(void* ud, const char* name, const char** atts) {
    auto* self = static_cast<XmlPass*>(ud);
    // Expat may still deliver an event after it has been told to stop, and the handlers must not
    // see it.
    if (self->done()) return;
    try {
        ++self->depth;
        if (atts[0]) self->declare(atts);
        self->start(self->resolve(name), atts);
    } catch (...) {
        self->parser_.fail(std::current_exception());
    }
}

void XmlPass::end_cb(void* ud, const char*) {
    auto* self = static_cast<XmlPass*>(ud);
    if (self->done()) return;
    try {
        self->end();
        // Bindings go after end() and before the depth drops, so the handler still sees the depth
        // its start() saw.
        auto& b = self->bindings_;
        while (!b.empty() && b.back().depth == self->depth) b.pop_back();
        --self->depth;
    } catch (...) {
        self->parser_.fail(std::current_exception());
    }
}

void XmlPass::text_cb(void* ud, const char* s, int len) {
    auto* self = static_cast<XmlPass*>(ud);
    if (self->done()) return;
    try {
        // Expat may split one run of text over several calls, so a handler has to append.
        self->text(s, len);
    } catch (...) {
        self->parser_.fail(std::current_exception());
    }
}

}  // namespace zandrel::excel_import::detail
