/*
 * Wraps an Expat parser so that handlers can report failures without throwing through C code. A
 * handler calls fail or stop, Expat then ends its run, and parse or feed raises the stored
 * exception. A whole text goes through expat_parse in chunks, while feed takes slices from the
 * caller.
 */
#include "util/xml_parser.hpp"

#include <expat.h>

#include <algorithm>
#include <new>

namespace zandrel::util {

ExpatParser::ExpatParser(void* owner, StartHandler start, EndHandler end, TextHandler text, const char* encoding) {
    XML_Parser p = XML_ParserCreate(encoding);
    if (!p) throw std::bad_alloc();
    // Expat passes this pointer to the handlers as their first argument.
    XML_SetUserData(p, owner);
    XML_SetElementHandler(p, start, end);
    XML_SetCharacterDataHandler(p, text);
    parser_ = p;
}

ExpatParser::~ExpatParser() { XML_ParserFree(static_cast<XML_Parser>(parser_)); }

bool ExpatParser::parse(std::string_view text, std::string& error) {
    bool ok = expat_parse(parser_, text, error);
    // A stored failure goes before Expat's own error, which would only say that parsing was
    // aborted.
    if (failure_) std::rethrow_exception(failure_);
    return ok;
}

bool ExpatParser::feed(const char* s, std::size_t n, bool last) {
    bool ok = XML_Parse(static_cast<XML_Parser>(parser_), s, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_ERROR;
    if (failure_) std::rethrow_exception(failure_);
    return ok && !stopped_;
}

void ExpatParser::fail(std::exception_ptr e) {
    // Expat may still make a handler call after a stop, so a second failure can arrive; the first
    // is the cause.
    if (failure_) return;
    failure_ = std::move(e);
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void ExpatParser::stop() {
    stopped_ = true;
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

std::string ExpatParser::error_text() const {
    return XML_ErrorString(XML_GetErrorCode(static_cast<XML_Parser>(parser_)));
}

unsigned long ExpatParser::line() const {
    return static_cast<unsigned long>(XML_GetCurrentLineNumber(static_cast<XML_Parser>(parser_)));
}

bool expat_parse(void* parser, std::string_view text, std::string& error) {
    auto* p = static_cast<XML_Parser>(parser);
    const size_t kChunk = 256 << 10;  // Expat copies its input: keep its buffer small
    size_t pos = 0;
    // The body runs once even for an empty text, so that Expat gets its final call and reports the
    // missing element.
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

}  // namespace zandrel::util
