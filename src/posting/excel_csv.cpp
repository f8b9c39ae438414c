#include "posting/excel_import.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "posting/excel_reading.hpp"
#include "util/text.hpp"

// Delimited text: its encoding, its dialect sniffed from a sample, then its
// records one by one.
namespace zandrel::excel_import {

namespace detail {

namespace {

// Windows-1252 bytes 0x80..0x9F; 0 marks the five the code page leaves out.
constexpr std::array<char32_t, 32> kCp1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string decode_text(std::string_view data) {
    if (util::valid_utf8(data)) {
        if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
        return std::string(data);
    }
    std::string out;
    out.reserve(data.size() + data.size() / 4);
    for (unsigned char b : data) {
        char32_t cp = b;
        if (b >= 0x80 && b <= 0x9F) {
            cp = kCp1252[b - 0x80];
            if (!cp)
                throw EntryError("The file's text could not be read (it is neither UTF-8 nor Windows-1252) - "
                                 "please save it again as CSV UTF-8");
        }
        util::append_utf8(out, cp);
    }
    return out;
}

struct Dialect {
    char delim = ',';
    char quote = '"';
    bool skip_space = false;
};

bool is_delim(char c) { return c == ',' || c == ';' || c == '\t'; }

// A field that opens with the quote right after a line start or delimiter
// (blanks allowed) and closes with it right before a delimiter or line end.
int quoted_fields(std::string_view s, char q) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != q) continue;
        std::size_t b = i;
        while (b > 0 && s[b - 1] == ' ') --b;
        if (b > 0 && !is_delim(s[b - 1]) && s[b - 1] != '\n' && s[b - 1] != '\r') continue;
        std::size_t e = s.find(q, i + 1);
        while (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == q) e = s.find(q, e + 2);
        if (e == std::string_view::npos) break;
        std::size_t a = e + 1;
        while (a < s.size() && s[a] == ' ') ++a;
        if (a == s.size() || is_delim(s[a]) || s[a] == '\n' || s[a] == '\r') ++n;
        i = e;
    }
    return n;
}

// Settles the quote character, the delimiter (comma, semicolon or tab) and
// whether blanks after a delimiter are skipped from a sample of the text.
// The delimiter is the candidate that occurs the same number of times in the
// most records of the sample; ties go to comma, then tab, then semicolon.
Dialect sniff(std::string_view sample, bool cut) {
    Dialect d;
    int dq = quoted_fields(sample, '"'), sq = quoted_fields(sample, '\'');
    if (sq > dq) d.quote = '\'';
    const char cands[3] = {',', '\t', ';'};
    std::vector<std::array<int, 3>> counts;
    std::array<int, 3> cur{}, spaced{}, total{};
    bool in_q = false, content = false;
    auto close = [&]() {
        if (content) counts.push_back(cur);
        cur = {};
        content = false;
    };
    for (std::size_t i = 0; i < sample.size(); ++i) {
        char c = sample[i];
        if (c == d.quote) in_q = !in_q;
        if (in_q) {
            content = true;
            continue;
        }
        if (c == '\n' || c == '\r') {
            close();
            continue;
        }
        if (c != ' ') content = true;
        for (int k = 0; k < 3; ++k)
            if (c == cands[k]) {
                ++cur[k];
                ++total[k];
                if (i + 1 < sample.size() && sample[i + 1] == ' ') ++spaced[k];
            }
    }
    // The record the sample cut through is not counted.
    if (!cut) close();
    if (counts.empty() && content) counts.push_back(cur);
    int best = -1, best_score = 0;
    for (int k = 0; k < 3; ++k) {
        std::unordered_map<int, int> freq;
        for (const auto& r : counts)
            if (r[k] > 0) ++freq[r[k]];
        int score = 0;
        for (const auto& [_, f] : freq) score = std::max(score, f);
        if (score > best_score) {
            best = k;
            best_score = score;
        }
    }
    if (best < 0) throw ReadError("Could not determine delimiter");
    d.delim = cands[best];
    d.skip_space = total[best] > 0 && spaced[best] == total[best];
    return d;
}

// Parses the text record by record (a quoted field may span lines; a doubled
// quote inside one stands for one quote). Each record goes to the sink with
// its non-empty fields; a blank line is a record without fields.
void parse_csv(std::string_view s, const Dialect& d, const FieldsSink& sink) {
    std::vector<std::string> rec;
    std::string field;
    enum { kStartRecord, kStartField, kInField, kInQuoted, kQuoteInQuoted } st = kStartRecord;
    auto save = [&]() {
        rec.push_back(std::move(field));
        field.clear();
    };
    auto end_record = [&]() -> bool {
        bool go = sink(std::move(rec));
        rec.clear();
        st = kStartRecord;
        return go;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        bool nl = c == '\n' || c == '\r';
        // "\r\n" is one line end.
        std::size_t step = (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        switch (st) {
            case kStartRecord:
                if (nl) {
                    if (!end_record()) return;
                    break;
                }
                st = kStartField;
                continue;
            case kStartField:
                if (nl) {
                    save();
                    if (!end_record()) return;
                } else if (c == d.quote) {
                    st = kInQuoted;
                } else if (c == ' ' && d.skip_space) {
                } else if (c == d.delim) {
                    save();
                } else {
                    field += c;
                    st = kInField;
                }
                break;
            case kInField:
                if (nl) {
                    save();
                    if (!end_record()) return;
                } else if (c == d.delim) {
                    save();
                    st = kStartField;
                } else {
                    field += c;
                }
                break;
            case kInQuoted:
                if (c == d.quote) st = kQuoteInQuoted;
                else field += c;
                step = 1;
                break;
            case kQuoteInQuoted:
                if (c == d.quote) {
                    field += c;
                    st = kInQuoted;
                } else if (c == d.delim) {
                    save();
                    st = kStartField;
                } else if (nl) {
                    save();
                    if (!end_record()) return;
                } else {
                    field += c;
                    st = kInField;
                }
                break;
        }
        i += (st == kInQuoted) ? 1 : step;
    }
    if (st != kStartRecord) {
        save();
        sink(std::move(rec));
    }
}

}  // namespace

void stream_csv(std::string_view data, const FieldsSink& sink) {
    std::string text = decode_text(data);
    Dialect d;
    if (!util::trim(text).empty()) {
        // The first 4000 characters.
        std::size_t end = 0, n = 0;
        while (end < text.size() && n < 4000) {
            unsigned char b = static_cast<unsigned char>(text[end]);
            end += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            ++n;
        }
        end = std::min(end, text.size());
        d = sniff(std::string_view(text).substr(0, end), end < text.size());
    }
    parse_csv(text, d, sink);
}

}  // namespace detail

std::vector<std::vector<std::string>> read_csv(std::string_view data) {
    std::vector<std::vector<std::string>> rows;
    detail::stream_csv(data, [&](std::vector<std::string>&& r) {
        rows.push_back(std::move(r));
        return true;
    });
    return rows;
}

}  // namespace zandrel::excel_import
