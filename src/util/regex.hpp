#pragma once
// Regular expressions over UTF-8 text (PCRE2). Not std::regex: it is slow and
// overflows the stack on large input.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::util {

struct RegexMatch {
    // groups[0] is the whole match; an unset group is nullopt.
    std::vector<std::optional<std::string>> groups;
    std::vector<size_t> starts;  // byte offsets, npos for unset groups
    size_t start() const { return starts.empty() ? std::string::npos : starts[0]; }
    size_t end() const { return starts.empty() ? std::string::npos : starts[0] + (groups[0] ? groups[0]->size() : 0); }
    const std::string& str(size_t i = 0) const;
};

class Regex {
public:
    enum Flags : unsigned {
        kNone = 0,
        kIgnoreCase = 1,
        kUnicodeClasses = 2,  // \d, \w, \s and case match any script
        kMultiline = 4,
        kDotAll = 8,
        kJit = 16,            // for hot scans
    };
    // Throws std::invalid_argument on a bad pattern.
    explicit Regex(std::string_view pattern, unsigned flags = kUnicodeClasses);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Anywhere in the subject, from a byte offset.
    std::optional<RegexMatch> search(std::string_view subject, size_t offset = 0) const;
    // The whole subject must match.
    bool full_match(std::string_view subject) const;
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replacement with $1 / ${name} references; all occurrences.
    std::string replace(std::string_view subject, std::string_view replacement) const;
    std::vector<std::string> split(std::string_view subject) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zandrel::util
