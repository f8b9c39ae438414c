#pragma once
// Fuzzy matching of typed names against Tally master names: the one scorer of
// the system. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::util {

// Lower-cased (Unicode), every run of characters other than a-z and 0-9 made
// one blank, trimmed: "M/s. ABC Traders (Pune)" -> "m s abc traders pune".
std::string norm(std::string_view s);

// Ratcliff/Obershelp similarity 2*M/(|a|+|b|) of two byte strings: M counts
// the characters of the matching blocks (longest common block first, earliest
// in a, then earliest in b; then recursively left and right of it). When b
// has 200 characters or more, characters occurring in b more than |b|/100+1
// times do not seed a block but extend one. Empty against empty is 1.0.
double seq_ratio(std::string_view a, std::string_view b);

struct ScoredName {
    double score;      // rounded to 3 decimals, ties to even
    std::string name;  // the candidate as given
    bool operator==(const ScoredName&) const = default;
};

// The candidates scored against the query, best first (shorter candidate
// first on equal scores, then the given order), at most `limit` entries; a
// negative limit drops that many from the end. Candidates whose normalised
// form is empty (and nulls) get no entry.
std::vector<ScoredName> fuzzy(std::string_view query, const std::vector<std::string>& candidates,
                              std::int64_t limit = 8);
std::vector<ScoredName> fuzzy(std::string_view query, const std::vector<std::optional<std::string>>& candidates,
                              std::int64_t limit = 8);

// Candidates normalised once, for callers that match many typed names against
// the same master list (the toolbox keeps one per kind). Same results as the
// plain `fuzzy`.
class FuzzyIndex {
public:
    // Refers to `candidates`, which must outlive the index and stay unchanged.
    explicit FuzzyIndex(const std::vector<std::string>& candidates);
    std::vector<ScoredName> match(std::string_view query, std::int64_t limit = 8) const;

private:
    // Every normalised name lives in one text and every word in one list, so
    // that preparing 20,000 names takes a handful of allocations.
    struct Entry {
        std::uint32_t pos;         // index into the candidate list
        std::uint32_t norm_off, norm_len;
        std::uint32_t words_off, words_len;  // distinct words, in `words_`
        std::uint32_t length;      // code points of the candidate as given
    };
    const std::vector<std::string>* cands_;
    std::string arena_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words_;  // (offset, length) in arena_
    std::vector<Entry> entries_;
};

}  // namespace zandrel::util
