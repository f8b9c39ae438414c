#include "util/fuzzy.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::util {

namespace {

bool keep_char(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Scratch space of the block matcher, reused by every call on a thread so
// that matching 20,000 names allocates nothing per name.
struct Scratch {
    std::array<int, 256> first;      // last position of each byte in b, -1 when none
    std::array<bool, 256> popular{};
    std::vector<int> next;           // previous position of the same byte
    std::vector<int> len;            // length of the match ending at j
    std::vector<std::uint64_t> stamp;  // row in which len[j] was written
    std::uint64_t row = 1;
    Scratch() { first.fill(-1); }
};

struct Block {
    int i, j, k;
};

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
            s.next[j] = s.first[c];
            s.first[c] = j;
        }
        // Long names: a very frequent character does not seed a block.
        if (lb >= 200) {
            std::array<int, 256> count{};
            for (unsigned char c : b) ++count[c];
            const int ntest = lb / 100 + 1;
            for (int c = 0; c < 256; ++c)
                if (count[c] > ntest) s.popular[c] = true;
            popular_used_ = true;
        }
    }
    ~Matcher() {
        for (unsigned char c : b_) s_.first[c] = -1;
        if (popular_used_) s_.popular.fill(false);
    }

    Block longest(int alo, int ahi, int blo, int bhi) {
        int besti = alo, bestj = blo, bestsize = 0;
        ++s_.row;  // no row of an earlier search may chain into this one
        for (int i = alo; i < ahi; ++i) {
            const std::uint64_t row = ++s_.row;
            unsigned char c = static_cast<unsigned char>(a_[i]);
            if (s_.popular[c]) continue;
            int rowbest = 0, rowj = -1;
            // Positions come from the highest down, so len[j - 1] still holds
            // the previous row's value when j is reached.
            for (int j = s_.first[c]; j >= 0; j = s_.next[j]) {
                if (j >= bhi) continue;
                if (j < blo) break;
                int k = 1;
                if (j > 0 && s_.stamp[j - 1] == row - 1) k += s_.len[j - 1];
                s_.len[j] = k;
                s_.stamp[j] = row;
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

using Words = std::vector<std::string_view>;

// The distinct blank-separated words of a normalised text, in order.
void word_set(std::string_view n, Words& words) {
    words.clear();
    size_t start = 0;
    while (start <= n.size()) {
        size_t sp = n.find(' ', start);
        if (sp == std::string_view::npos) sp = n.size();
        if (sp > start) {
            std::string_view w = n.substr(start, sp - start);
            if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
        }
        start = sp + 1;
    }
}

bool contains(const Words& ws, std::string_view w) { return std::find(ws.begin(), ws.end(), w) != ws.end(); }

// The largest of the substring and word bonuses (0 when none applies).
double bonus(std::string_view q, const Words& qw, std::string_view n, const Words& nw) {
    double s = 0.0;
    if (!q.empty() && n.find(q) != std::string_view::npos)
        s = std::max(s, 0.75 + (static_cast<double>(q.size()) * 0.2) / static_cast<double>(n.size()));
    if (!qw.empty() && !nw.empty()) {
        size_t common = 0;
        for (const auto& w : qw)
            if (contains(nw, w)) ++common;
        double overlap = static_cast<double>(common) / static_cast<double>(qw.size());
        if (overlap > 0) s = std::max(s, 0.55 + 0.35 * overlap);
        bool all_begin = true;
        for (const auto& w : qw) {
            bool found = false;
            for (const auto& x : nw)
                if (x.substr(0, w.size()) == w) {
                    found = true;
                    break;
                }
            if (!found) {
                all_begin = false;
                break;
            }
        }
        if (all_begin) s = std::max(s, 0.8);
    }
    return s;
}

// round(s, 3) with ties to even on the exact value of s (0 <= s <= 1),
// without going through text: s * 2000 is taken exactly as p + err.
double round3(double s) {
    const double p = s * 2000.0;
    const double err = std::fma(s, 2000.0, -p);
    double fp = std::floor(p);
    if (fp == p && err < 0) fp -= 1;  // exact value just below the integer p
    const bool exact_integer = (fp == p && err == 0);
    const auto f = static_cast<std::int64_t>(fp);
    std::int64_t n;
    if (f % 2 == 0) {
        n = f / 2;
    } else if (exact_integer) {  // a tie: to the even neighbour
        std::int64_t h = (f - 1) / 2;
        n = (h % 2 == 0) ? h : h + 1;
    } else {
        n = (f + 1) / 2;
    }
    return static_cast<double>(n) / 1000.0;
}

// Symbols of a normalised text: a-z, 0-9 and the blank.
int symbol(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '0' && c <= '9') return 26 + (c - '0');
    return 36;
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
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.push_back(static_cast<char>(c));
        } else {
            gap = true;
        }
    };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {  // most names are plain ASCII
            put(b >= 'A' && b <= 'Z' ? static_cast<char32_t>(b + 32) : static_cast<char32_t>(b));
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) {  // an invalid byte is no letter
            put(0xFFFD);
            ++i;
            continue;
        }
        i += static_cast<size_t>(n);
        if (cp == 0x0130) {  // the one letter whose lower case is two: i and a combining dot
            put(U'i');
            put(0x0307);
            continue;
        }
        put(static_cast<char32_t>(utf8proc_tolower(cp)));
    }
    return out;
}

double seq_ratio(std::string_view a, std::string_view b) {
    const size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    Matcher m(a, b, scratch());
    return 2.0 * m.matched() / static_cast<double>(total);
}

FuzzyIndex::FuzzyIndex(const std::vector<std::string>& candidates) : cands_(&candidates) {
    entries_.reserve(candidates.size());
    size_t total = 0;
    for (const auto& c : candidates) total += c.size();
    arena_.reserve(total);
    words_.reserve(candidates.size() * 3);
    Words ws;
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::string n = norm(candidates[i]);
        if (n.empty()) continue;
        Entry e{};
        e.pos = static_cast<std::uint32_t>(i);
        e.norm_off = static_cast<std::uint32_t>(arena_.size());
        e.norm_len = static_cast<std::uint32_t>(n.size());
        e.length = static_cast<std::uint32_t>(util::cp_count(candidates[i]));
        arena_ += n;
        word_set(n, ws);
        e.words_off = static_cast<std::uint32_t>(words_.size());
        e.words_len = static_cast<std::uint32_t>(ws.size());
        for (auto w : ws)
            words_.emplace_back(e.norm_off + static_cast<std::uint32_t>(w.data() - n.data()),
                                static_cast<std::uint32_t>(w.size()));
        entries_.push_back(e);
    }
}

std::vector<ScoredName> FuzzyIndex::match(std::string_view query, std::int64_t limit) const {
    const std::string q = norm(query);
    Words qw;
    word_set(q, qw);
    std::array<std::uint16_t, 37> qc{};
    for (char c : q) ++qc[symbol(c)];

    // With a small positive limit, a name whose best possible score is below
    // the limit-th best score so far cannot make the list: its block matching
    // is skipped. The bound counts the characters the two texts share.
    const bool prune = limit > 0 && static_cast<size_t>(limit) < entries_.size();
    std::vector<double> best;  // the `limit` best scores so far, a min-heap
    auto threshold = [&]() { return best.size() == static_cast<size_t>(limit) ? best.front() : -1.0; };
    auto keep = [&](double s) {
        if (!prune) return;
        if (best.size() < static_cast<size_t>(limit)) {
            best.push_back(s);
            std::push_heap(best.begin(), best.end(), std::greater<double>());
        } else if (s > best.front()) {
            std::pop_heap(best.begin(), best.end(), std::greater<double>());
            best.back() = s;
            std::push_heap(best.begin(), best.end(), std::greater<double>());
        }
    };

    std::vector<Pending> p;
    p.reserve(prune ? 64 : entries_.size());
    Words nw;
    for (size_t k = 0; k < entries_.size(); ++k) {
        const Entry& e = entries_[k];
        const std::string_view n(arena_.data() + e.norm_off, e.norm_len);
        double s;
        if (n == q) {
            s = 1.0;
        } else {
            nw.clear();
            for (std::uint32_t w = 0; w < e.words_len; ++w) {
                const auto& [off, len] = words_[e.words_off + w];
                nw.emplace_back(arena_.data() + off, len);
            }
            const double b = bonus(q, qw, n, nw);
            if (prune && threshold() > 0) {
                int shared = 0;
                std::array<std::uint16_t, 37> left = qc;
                for (char c : n) {
                    auto& l = left[symbol(c)];
                    if (l) --l, ++shared;
                }
                const double ratio_ub = 2.0 * shared / static_cast<double>(q.size() + n.size());
                if (round3(std::max(b, ratio_ub)) < threshold()) continue;
            }
            s = round3(std::max(b, seq_ratio(q, n)));
        }
        keep(s);
        p.push_back({s, e.length, k, &(*cands_)[e.pos]});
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

}  // namespace zandrel::util
