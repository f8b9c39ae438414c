/*
 * Ranks names by their likeness to a typed query. Query and candidates pass through the same
 * normalisation, so the index compares plain bytes: a-z, 0-9 and single blanks. The index
 * normalises and splits its candidates once; each match then gives every entry the highest of
 * several likeness measures, rounds it, sorts and cuts the list. The block matcher underneath
 * keeps its tables in scratch space owned by the thread, and each use must put back what the next
 * one relies on.
 */
#include "assistant/fuzzy.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

namespace {

bool keep_char(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Scratch space of the block matcher, reused by every call on a thread so
// that matching 20,000 names allocates nothing per name.
struct Scratch {
    // Must be all -1 whenever no Matcher is alive; the constructor builds on that and the
    // destructor restores it.
    std::array<int, 256> first;      // last position of each byte in b, -1 when none
    std::array<bool, 256> popular{};
    std::vector<int> next;           // previous position of the same byte
    std::vector<int> len;            // length of the match ending at j
    std::vector<std::uint64_t> stamp;  // row in which len[j] was written
    // Only ever grows, across calls too, so stamps left by earlier names never equal a current row
    // and the tables need no clearing.
    std::uint64_t row = 1;
    Scratch() { first.fill(-1); }
};

struct Block {
    int i, j, k;
};

// Holds views of both texts, which must outlive it. Only one may be alive per Scratch, since two
// would mix their position chains.
class Matcher {
public:
    Matcher(std::string_view a, std::string_view b, Scratch& s) : a_(a), b_(b), s_(s) {
        const int lb = static_cast<int>(b.size());
        if (static_cast<int>(s.next.size()) < lb) {
            s.next.resize(lb);
            s.len.resize(lb);
            s.stamp.resize(lb, 0);
        }
        for (int j = 0; j < lb; ++j) {
            unsigned char c = static_cast<unsigned char>(b[j]);
            // Chains equal bytes from the last position back to the first: for "abca", first['a']
            // is 3, next[3] is 0 and next[0] is -1.
            s.next[j] = s.first[c];
            s.first[c] = j;
        }
        // Long names: a very frequent character does not seed a block.
        if (lb >= 200) {
            std::array<int, 256> count{};
            for (unsigned char c : b) ++count[c];
            // With 250 bytes this is 3, so a byte found four times or more becomes popular.
            const int ntest = lb / 100 + 1;
            for (int c = 0; c < 256; ++c)
                if (count[c] > ntest) s.popular[c] = true;
            popular_used_ = true;
        }
    }
    ~Matcher() {
        // Resets only the bytes b holds, so the cost follows the name's length and not the table's
        // size.
        for (unsigned char c : b_) s_.first[c] = -1;
        if (popular_used_) s_.popular.fill(false);
    }

    Block longest(int alo, int ahi, int blo, int bhi) {
        int besti = alo, bestj = blo, bestsize = 0;
        ++s_.row;  // no row of an earlier search may chain into this one
        for (int i = alo; i < ahi; ++i) {
            const std::uint64_t row = ++s_.row;
            unsigned char c = static_cast<unsigned char>(a_[i]);
            // A skipped row stamps nothing, so a run cannot chain across a popular byte here; the
            // extension below joins it again.
            if (s_.popular[c]) continue;
            int rowbest = 0, rowj = -1;
            // Positions come from the highest down, so len[j - 1] still holds
            // the previous row's value when j is reached.
            for (int j = s_.first[c]; j >= 0; j = s_.next[j]) {
                // Positions fall, so one beyond the range may be followed by one inside it, while
                // one below the range ends the search.
                if (j >= bhi) continue;
                if (j < blo) break;
                int k = 1;
                // The match grows only if the previous byte of a matched at j - 1 in the row just
                // before; an older stamp means len is stale.
                if (j > 0 && s_.stamp[j - 1] == row - 1) k += s_.len[j - 1];
                s_.len[j] = k;
                s_.stamp[j] = row;
                // Equality counts because j falls: on a tie the earliest place in b wins. The
                // strict test after the loop keeps the earliest place in a.
                if (k >= rowbest) {
                    rowbest = k;
                    rowj = j;
                }
            }
            if (rowbest > bestsize) {
                besti = i - rowbest + 1;
                bestj = rowj - rowbest + 1;
                bestsize = rowbest;
            }
        }
        // Extend over equal characters on both sides (popular ones included).
        while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    // Uses an explicit stack instead of recursion; the order of the pieces does not matter because
    // only their sizes are added. "abcd" against "bcde" finds "bcd" and returns 3, a ratio of 6/8
    // = 0.75.
    int matched() {
        int total = 0;
        std::vector<std::array<int, 4>> stack{{0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())}};
        while (!stack.empty()) {
            auto [alo, ahi, blo, bhi] = stack.back();
            stack.pop_back();
            Block m = longest(alo, ahi, blo, bhi);
            if (m.k == 0) continue;
            total += m.k;
            if (alo < m.i && blo < m.j) stack.push_back({alo, m.i, blo, m.j});
            if (m.i + m.k < ahi && m.j + m.k < bhi) stack.push_back({m.i + m.k, ahi, m.j + m.k, bhi});
        }
        return total;
    }

private:
    std::string_view a_, b_;
    Scratch& s_;
    bool popular_used_ = false;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

std::vector<std::string> word_set(const std::string& n) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= n.size()) {
        size_t sp = n.find(' ', start);
        if (sp == std::string::npos) sp = n.size();
        if (sp > start) {
            std::string w = n.substr(start, sp - start);
            if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
        }
        start = sp + 1;
    }
    return words;
}

bool contains(const std::vector<std::string>& ws, const std::string& w) {
    return std::find(ws.begin(), ws.end(), w) != ws.end();
}

// Each measure can only raise the score, and only equal texts reach 1.0. An empty query scores 0
// against any entry.
double score_one(const std::string& q, const std::vector<std::string>& qw, const std::string& n,
                 const std::vector<std::string>& nw) {
    if (n == q) return 1.0;
    double s = seq_ratio(q, n);
    if (!q.empty() && n.find(q) != std::string::npos)
        s = std::max(s, 0.75 + (static_cast<double>(q.size()) * 0.2) / static_cast<double>(n.size()));
    if (!qw.empty() && !nw.empty()) {
        size_t common = 0;
        for (const auto& w : qw)
            if (contains(nw, w)) ++common;
        // Measured over the query's words, so extra words in the candidate cost nothing: one of
        // two found gives 0.725, both in any order 0.9.
        double overlap = static_cast<double>(common) / static_cast<double>(qw.size());
        if (overlap > 0) s = std::max(s, 0.55 + 0.35 * overlap);
        bool all_begin = true;
        for (const auto& w : qw) {
            bool found = false;
            for (const auto& x : nw)
                if (x.compare(0, w.size(), w) == 0) {
                    found = true;
                    break;
                }
            if (!found) {
                all_begin = false;
                break;
            }
        }
        // Lets half-typed words score well: "ab tra" reaches 0.8 against "abc traders".
        if (all_begin) s = std::max(s, 0.8);
    }
    return s;
}

struct Pending {
    double score;
    std::size_t length;
    std::size_t order;
    const std::string* name;
};

std::vector<ScoredName> finish(std::vector<Pending>& p, std::int64_t limit) {
    std::stable_sort(p.begin(), p.end(), [](const Pending& x, const Pending& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.length < y.length;
    });
    std::int64_t n = static_cast<std::int64_t>(p.size());
    // With 10 entries, a limit of -3 keeps 7 and one of -12 keeps none.
    std::int64_t end = limit >= 0 ? std::min(limit, n) : std::max<std::int64_t>(0, n + limit);
    std::vector<ScoredName> out;
    out.reserve(static_cast<size_t>(end));
    for (std::int64_t i = 0; i < end; ++i) out.push_back({p[i].score, *p[i].name});
    return out;
}

}  // namespace

std::string norm(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    auto put = [&](char32_t c) {
        if (keep_char(c)) {
            // The blank is written only when a kept character follows, so none can lead or trail.
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.push_back(static_cast<char>(c));
        } else {
            gap = true;
        }
    };
    for (char32_t cp : util::to_u32(s)) {
        if (cp == 0x0130) {  // the one letter whose lower case is two: i and a combining dot
            put(U'i');
            put(0x0307);
            continue;
        }
        put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

double seq_ratio(std::string_view a, std::string_view b) {
    const size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    Matcher m(a, b, scratch());
    return 2.0 * m.matched() / static_cast<double>(total);
}

FuzzyIndex::FuzzyIndex(const std::vector<std::string>& candidates) : cands_(candidates) {
    entries_.reserve(cands_.size());
    for (size_t i = 0; i < cands_.size(); ++i) {
        std::string n = norm(cands_[i]);
        // Skipped candidates make entry and candidate positions differ, hence the stored index.
        if (n.empty()) continue;
        auto words = word_set(n);
        entries_.push_back({i, std::move(n), std::move(words), util::cp_count(cands_[i])});
    }
}

std::vector<ScoredName> FuzzyIndex::match(std::string_view query, std::int64_t limit) const {
    const std::string q = norm(query);
    const auto qw = word_set(q);
    std::vector<Pending> p;
    p.reserve(entries_.size());
    for (size_t k = 0; k < entries_.size(); ++k) {
        const Entry& e = entries_[k];
        // Rounded before sorting, so scores equal to three decimals count as ties and the shorter
        // name goes first.
        double s = util::round_half_even(score_one(q, qw, e.norm, e.words), 3);
        p.push_back({s, e.length, k, &cands_[e.pos]});
    }
    return finish(p, limit);
}

std::vector<ScoredName> fuzzy(std::string_view query, const std::vector<std::string>& candidates,
                              std::int64_t limit) {
    return FuzzyIndex(candidates).match(query, limit);
}

std::vector<ScoredName> fuzzy(std::string_view query, const std::vector<std::optional<std::string>>& candidates,
                              std::int64_t limit) {
    std::vector<std::string> present;
    present.reserve(candidates.size());
    for (const auto& c : candidates)
        if (c) present.push_back(*c);
    return FuzzyIndex(present).match(query, limit);
}

}  // namespace zandrel::tools
