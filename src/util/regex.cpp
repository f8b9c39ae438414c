/*
 * Wraps a compiled PCRE2 pattern. The constructor compiles it once into Impl, and search,
 * full_match and replace each run that code without changing it. find_all repeats search from a
 * moving offset, and split cuts the subject at what find_all returns. Offsets are bytes
 * throughout, not code points.
 */
#include "util/regex.hpp"

// pcre2.h needs this before it is included, to map its plain names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace zandrel::util {

const std::string& RegexMatch::str(size_t i) const {
    // Static because the caller receives a reference that must outlive this call.
    static const std::string empty;
    return i < groups.size() && groups[i] ? *groups[i] : empty;
}

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {
struct MatchData {
    pcre2_match_data* md;
    explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    // With MATCH_INVALID_UTF a subject holding broken UTF-8 is matched around the bad bytes
    // instead of failing with an error.
    uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & kIgnoreCase) opts |= PCRE2_CASELESS;
    if (flags & kUnicodeClasses) opts |= PCRE2_UCP;
    if (flags & kMultiline) opts |= PCRE2_MULTILINE;
    if (flags & kDotAll) opts |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::invalid_argument(std::string("bad pattern: ") + reinterpret_cast<char*>(buf));
    }
    // The result is ignored because matching falls back to the interpreter when JIT code could not
    // be made.
    if (flags & kJit) pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defined here, where Impl is complete, since unique_ptr must be able to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t offset) const {
    if (offset > subject.size()) return std::nullopt;
    MatchData m(impl_->code);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, m.md, nullptr);
    // Negative means no match or a matching error, such as a resource limit; the caller sees
    // nullopt for both.
    if (rc < 0) return std::nullopt;
    uint32_t n = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &n);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    RegexMatch r;
    for (uint32_t i = 0; i <= n; ++i) {
        // rc is one more than the highest group set, so (a)|(b) on "a" gives rc 2 and group 2
        // becomes nullopt. Unset groups below rc are marked PCRE2_UNSET.
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
            r.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
            r.starts.push_back(ov[2 * i]);
        } else {
            r.groups.emplace_back(std::nullopt);
            r.starts.push_back(std::string::npos);
        }
    }
    return r;
}

bool Regex::full_match(std::string_view subject) const {
    MatchData m(impl_->code);
    // Anchored at both ends, the matcher goes on to alternatives that span the subject: a|ab
    // matches "ab" in full.
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, m.md, nullptr);
    return rc >= 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t off = 0;
    while (off <= subject.size()) {
        auto m = search(subject, off);
        if (!m) break;
        size_t e = m->end();
        // An empty match would be found again at the same offset without end, so step one byte
        // past it.
        off = e == m->start() ? e + 1 : e;
        // Stay on a code-point boundary after an empty match.
        while (off < subject.size() && (static_cast<unsigned char>(subject[off]) & 0xC0) == 0x80) ++off;
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
    PCRE2_SIZE outlen = subject.size() * 2 + replacement.size() + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string out(outlen, '\0');
        PCRE2_SIZE len = outlen;
        int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
        if (rc >= 0) {
            out.resize(len);
            return out;
        }
        // OVERFLOW_LENGTH makes PCRE2 go on counting once the buffer is full, so len now holds the
        // size the second attempt needs.
        if (rc == PCRE2_ERROR_NOMEMORY) {
            outlen = len + 1;
            continue;
        }
        throw std::invalid_argument("regex replace failed");
    }
    throw std::invalid_argument("regex replace failed");
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
        // Empty matches cut nothing: x* on "axb" gives "a" and "b".
        if (m.end() == m.start()) continue;
        out.emplace_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    // The tail is added even when empty, so "a," split at commas gives "a" and "".
    out.emplace_back(subject.substr(last));
    return out;
}

}  // namespace zandrel::util
