#pragma once
// The one holder of an Expat parser: the Tally client's readers and the
// spreadsheet import both parse through it, so the set-up, the way a
// handler's failure stops the parse and how errors are worded live here once.
//
// Nothing may be thrown through Expat: a handler passes its failure to
// `fail`, which stops the parse, and `parse`/`feed` raise it once Expat has
// returned. Expat's default protection against entity expansion (the "billion
// laughs") stays as the library sets it.
//
// Threads: one object per thread.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace zandrel::util {

// Feeds the whole text to an Expat parser (an `XML_Parser`) in chunks. False
// on a parse error, with Expat's description and its place in `error`.
bool expat_parse(void* parser, std::string_view text, std::string& error);

class ExpatParser {
public:
    using StartHandler = void (*)(void* owner, const char* name, const char** attrs);
    using EndHandler = void (*)(void* owner, const char* name);
    using TextHandler = void (*)(void* owner, const char* s, int len);

    // Handing its events to `owner`. `encoding` overrides the one the XML
    // declaration names: "UTF-8" (the default) for text already decoded,
    // nullptr to follow the declaration.
    ExpatParser(void* owner, StartHandler start, EndHandler end, TextHandler text,
                const char* encoding = "UTF-8");
    ~ExpatParser();
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;

    // `expat_parse` on this parser; raises the first failure a handler passed on.
    bool parse(std::string_view text, std::string& error);
    // One slice of a text fed in pieces (`last` for the final one). Raises
    // the first failure a handler passed on; false when Expat refused the
    // text or the parse was stopped (see stopped(), error_text(), line()).
    bool feed(const char* s, std::size_t n, bool last);
    // Keeps the first failure and stops the parse (from inside a handler).
    void fail(std::exception_ptr e);
    bool failed() const { return bool(failure_); }
    // Stops the parse without a failure: what was wanted has been seen.
    void stop();
    bool stopped() const { return stopped_; }
    // Expat's description of its error and the line it stands on.
    std::string error_text() const;
    unsigned long line() const;

private:
    void* parser_;
    std::exception_ptr failure_;
    bool stopped_ = false;
};

}  // namespace zandrel::util
