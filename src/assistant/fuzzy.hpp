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

namespace zandrel::tools {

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
    explicit FuzzyIndex(const std::vector<std::string>& candidates);
    std::vector<ScoredName> match(std::string_view query, std::int64_t limit = 8) const;

private:
    struct Entry {
        std::size_t pos;          // index into the candidate list
        std::string norm;
        std::vector<std::string> words;  // distinct words
        std::size_t length;       // code points of the candidate as given
        std::array<std::uint16_t, 37> counts;  // occurrences of a-z, 0-9 and the blank
    };
    std::vector<std::string> cands_;
    std::vector<Entry> entries_;
};

}  // namespace zandrel::tools
