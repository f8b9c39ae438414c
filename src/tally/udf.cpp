// The UDF probe diagnostic.
#include "tally/udf.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::tally {
namespace fs = std::filesystem;
namespace {

// Sends Tally four differently shaped export requests for one company and one day, and records how
// many user-defined fields come back from each. probe drives the run: it picks the company and
// day, collects UDF names from the TDL files, then posts, saves and measures the requests one
// after another. The names come through a chain in which walk lists the files, read_tdl_file
// decodes them, split_lines cuts them and extract_udf_definitions keeps the first definition of a
// name. find_udfs stands apart from that run and reads UDF values out of an already parsed
// element. The patterns below are function-local statics, so they are compiled on first use and
// then shared.
const util::Regex& udf_line_re() {
    static const util::Regex re(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*:\s*([A-Za-z]+)\s*:\s*(\d+)\s*$)",
                                util::Regex::kUnicodeClasses);
    return re;
}
const util::Regex& section_re() {
    static const util::Regex re(R"(^\s*\[\s*System\s*:\s*UDF\s*\])",
                                util::Regex::kUnicodeClasses | util::Regex::kIgnoreCase);
    return re;
}
const util::Regex& other_section_re() {
    static const util::Regex re(R"(^\s*\[)", util::Regex::kUnicodeClasses);
    return re;
}
const util::Regex& udf_desc_re() {
    static const util::Regex re("DESC=\"`([^`\"]+)`\"", util::Regex::kNone);
    return re;
}

bool decode_utf8_strict(std::string_view b, std::string& out) {
    // The byte order mark is dropped first, since left in place it would sit before the first line
    // and stop a section header there from matching.
    if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    if (!util::valid_utf8(b)) return false;
    out.assign(b);
    return true;
}

bool decode_utf16_strict(std::string_view b, std::string& out) {
    // Little-endian is assumed unless a mark says otherwise; the mark itself is removed so that it
    // does not reach the text.
    bool little = true;
    if (b.size() >= 2 && (unsigned char)b[0] == 0xFF && (unsigned char)b[1] == 0xFE) {
        b.remove_prefix(2);
    } else if (b.size() >= 2 && (unsigned char)b[0] == 0xFE && (unsigned char)b[1] == 0xFF) {
        little = false;
        b.remove_prefix(2);
    }
    if (b.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < b.size(); i += 2) {
        auto unit = [&](size_t k) {
            unsigned char x = b[k], y = b[k + 1];
            return little ? char32_t(y << 8 | x) : char32_t(x << 8 | y);
        };
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // i + 3 is the last byte of the second unit, so a high surrogate at the very end fails
            // here instead of reading past the buffer.
            if (i + 3 >= b.size()) return false;
            char32_t v = unit(i + 2);
            if (v < 0xDC00 || v > 0xDFFF) return false;
            // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra step of i then skips the second unit.
            util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            util::append_utf8(out, u);
        }
    }
    return true;
}

// Characters for bytes 0x80 to 0x9F, indexed by byte minus 0x80. A zero marks a byte with no
// character, such as 0x81, and makes the strict decoder fail.
constexpr char32_t kCp1252[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                  0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                  0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

bool decode_cp1252_strict(std::string_view b, std::string& out) {
    out.clear();
    for (unsigned char c : b) {
        // Outside 0x80 to 0x9F the code page agrees with Latin-1, so the byte value is already the
        // code point.
        char32_t cp = c;
        if (c >= 0x80 && c < 0xA0) {
            cp = kCp1252[c - 0x80];
            if (!cp) return false;
        }
        util::append_utf8(out, cp);
    }
    return true;
}

// Lines as Python's str.splitlines() cuts them.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t len = 0;
        // CR LF must be taken as one break of length 2; cut separately it would produce an extra
        // empty line.
        if (c == '\r') len = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) len = 1;
        else if (s.compare(i, 2, "\xC2\x85") == 0) len = 2;
        else if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) len = 3;
        if (len) {
            // The moved-from string is cleared because its content is unspecified after the move.
            // Empty lines in the middle are kept: "a\n\nb" gives "a", "" and "b".
            out.push_back(std::move(cur));
            cur.clear();
            i += len;
        } else {
            cur += char(c);
            ++i;
        }
    }
    // A break at the end of the text adds no empty last line, so "a\n" gives just "a".
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool tdl_file(const fs::path& p) {
    std::string ext = util::ascii_lower(p.extension().string());
    return ext == ".txt" || ext == ".tdl";
}

void walk(const fs::path& dir, std::vector<fs::path>& files) {
    // A folder's own files are added before those of its subfolders. This order matters because
    // the first definition of a name wins later; within one folder the order is whatever the file
    // system returns.
    std::vector<fs::path> own, subs;
    try {
        for (const auto& e : fs::directory_iterator(dir)) {
            std::error_code ec;
            // Linked folders are not entered, which keeps a link to a parent from causing endless
            // recursion. The error code form makes a failed query count as false, so that entry is
            // passed over without ending the listing.
            if (e.is_directory(ec) && !e.is_symlink(ec)) subs.push_back(e.path());
            else if (e.is_regular_file(ec) && tdl_file(e.path())) own.push_back(e.path());
        }
    } catch (const fs::filesystem_error&) {
        return;  // a folder that cannot be listed is skipped
    }
    // Reached only after a complete listing; if it fails halfway, the entries gathered so far are
    // dropped with the folder.
    files.insert(files.end(), own.begin(), own.end());
    for (const auto& s : subs) walk(s, files);
}

std::string capitalize(const std::string& s) {
    std::string t = util::ascii_lower(s);
    if (!t.empty()) t[0] = char(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
}

std::string ljust(const std::string& s, size_t w) {
    // Width is counted in code points, not bytes, so accented names line up. Text at or over the
    // width is returned whole, never cut.
    size_t n = util::cp_count(s);
    return n >= w ? s : s + std::string(w - n, ' ');
}
std::string rjust(const std::string& s, size_t w) {
    size_t n = util::cp_count(s);
    return n >= w ? s : std::string(w - n, ' ') + s;
}

}  // namespace

std::string read_tdl_file(const fs::path& path) {
    auto bytes = util::read_file(path);
    if (!bytes) throw std::runtime_error("Cannot read " + path.string());
    std::string out;
    // The decoders run from one to the next until one accepts the bytes. A failed one may leave
    // partial text in out, which is harmless because the next one replaces it.
    if (decode_utf8_strict(*bytes, out)) return out;
    if (decode_utf16_strict(*bytes, out)) return out;
    if (decode_cp1252_strict(*bytes, out)) return out;
    // Last resort, reached when the code page has no character for some byte. Mapping bytes
    // straight to code points cannot fail, but the partial text of the previous attempt must be
    // cleared first.
    out.clear();
    for (unsigned char c : *bytes) util::append_utf8(out, c);
    return out;
}

std::vector<std::pair<std::string, UdfDefinition>> extract_udf_definitions(const fs::path& folder) {
    std::vector<std::pair<std::string, UdfDefinition>> out;
    std::error_code ec;
    // An empty path or a missing folder is not an error and yields no definitions.
    if (folder.empty() || !fs::is_directory(folder, ec)) return out;
    std::vector<fs::path> files;
    walk(folder, files);
    std::set<std::string> seen;
    for (const auto& f : files) {
        std::string text = read_tdl_file(f);
        // The section state starts afresh for each file, so a UDF section left open at the end of
        // one file does not run into the next.
        bool in_udf = false;
        for (std::string line : split_lines(text)) {
            std::string head = util::ltrim(line);
            // A leading semicolon blanks the whole line, while a double one cuts only the tail:
            // "Foo : String : 12 ;; note" becomes "Foo : String : 12 ". Without the cut the
            // pattern, anchored at the line end, would reject it.
            if (!head.empty() && head[0] == ';') line.clear();
            else if (size_t c = line.find(";;"); c != std::string::npos) line.resize(c);
            // Must be tested before the general section pattern, which matches a line opening with
            // a bracket and so would also match this header and close the section.
            if (section_re().search(line)) {
                in_udf = true;
                continue;
            }
            if (other_section_re().search(line)) {
                in_udf = false;
                continue;
            }
            if (!in_udf) continue;
            auto m = udf_line_re().search(line);
            if (!m) continue;
            std::string name = m->str(1), type = m->str(2);
            // Logical fields are left out and not marked as seen, so a later definition of the
            // same name with another type still counts. Names are compared with their case.
            if (util::ascii_lower(type) == "logical" || seen.count(name)) continue;
            // The pattern's Unicode digit class accepts digits of other scripts, hence the
            // matching parser. A number it cannot parse is stored as 0 and the definition is kept.
            auto number = util::parse_unsigned_any_script(m->str(3));
            seen.insert(name);
            out.emplace_back(name, UdfDefinition{capitalize(type), number ? (long long)*number : 0,
                                                 f.filename().string()});
        }
    }
    return out;
}

std::vector<std::string> extract_udf_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& [n, d] : extract_udf_definitions(folder)) names.push_back(n);
    // Sorting makes the list independent of directory order, which also fixes which names probe
    // picks when it has to cap them.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, UdfValue>> find_udfs(const XmlElement& el, bool deep) {
    std::vector<const XmlElement*> cands;
    if (deep) {
        std::vector<const XmlElement*> stack = {&el};
        // Pre-order: each element before its children.
        std::function<void(const XmlElement&)> visit = [&](const XmlElement& e) {
            // In deep mode the element itself is a candidate too, along with its descendants; the
            // shallow mode looks at direct children only.
            cands.push_back(&e);
            for (const auto& c : e.children) visit(c);
        };
        visit(el);
    } else {
        for (const auto& c : el.children) cands.push_back(&c);
    }
    std::vector<std::pair<std::string, UdfValue>> out;
    for (const XmlElement* c : cands) {
        std::string d = c->attr("DESC");
        // A UDF is recognised by its shape: a tag ending in ".LIST" and a DESC wrapped in
        // backticks. Aggregates are skipped.
        if (c->tag.size() < 5 || c->tag.compare(c->tag.size() - 5, 5, ".LIST") != 0) continue;
        if (d.size() < 1 || d.front() != '`' || d.back() != '`') continue;
        if (util::ascii_lower(c->attr("TYPE")) == "aggregate") continue;
        size_t a = d.find_first_not_of('`');
        std::string name = a == std::string::npos ? std::string() : d.substr(a, d.find_last_not_of('`') - a + 1);
        std::vector<std::string> vals;
        for (const auto& k : c->children) {
            // Values sit in children that repeat the DESC of their list exactly, backticks
            // included; other children belong to something else.
            if (!k.has_attr("DESC") || k.attr("DESC") != d) continue;
            std::string v = util::trim(k.text);
            if (!v.empty()) vals.push_back(v);
        }
        // A list with only blank values is omitted, so it also cannot overwrite a value found
        // earlier under the same name.
        if (vals.empty()) continue;
        UdfValue value = vals.size() == 1 ? UdfValue(vals[0]) : UdfValue(vals);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
        // For a repeated name the later value replaces the earlier one, but the entry keeps its
        // first position.
        if (it != out.end()) it->second = std::move(value);
        else out.emplace_back(name, std::move(value));
    }
    return out;
}

std::vector<std::string> probe(const ProbeSettings& cfg, const std::optional<std::string>& company,
                               const std::optional<std::string>& day, const LogFn& log_in) {
    LogFn log = log_in ? log_in : LogFn([](const std::string& s) { std::cout << s << std::endl; });
    TallyClient client(cfg.tally_url, std::max(cfg.tally_timeout, 300.0));
    auto list = client.companies();
    if (list.empty()) throw TallyError("No company is open in Tally");
    // The first listed company is the default, and it also stays selected when the requested name
    // matches none. The name comparison ignores case.
    const TallyCompanyRecord* rec = &list.front();
    if (company && !company->empty()) {
        std::string want = util::lower(*company);
        for (const auto& c : list)
            if (util::lower(c.name) == want) {
                rec = &c;
                break;
            }
    }
    const std::string name = rec->name;
    // The day is the caller's, else the company's last voucher date, else today. It is checked
    // before an export is sent, so a malformed day raises ValidationError here.
    std::string the_day;
    if (day && !day->empty()) the_day = *day;
    else if (!rec->last_voucher_date.empty()) the_day = rec->last_voucher_date;
    else the_day = util::to_iso(util::today_local());
    const std::string tally_day = checked_tally_date(the_day);

    const fs::path folder = cfg.base_dir / "tdl";
    const std::vector<std::string> names = extract_udf_names(folder);
    log("Company: " + name + "   day: " + the_day + "   UDFs found in TDL files (" + folder.string() +
        "): " + std::to_string(names.size()));

    // Shared by the four requests so that their answers are comparable. Both ends of the period
    // are the same day, and the company name is escaped because it is placed inside markup.
    const std::string sv = "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>" + escape(name) +
                           "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + tally_day +
                           "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + tally_day + "</SVTODATE>";
    auto coll = [&](const std::string& extra) {
        return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
               "<ID>ZdrUdf</ID></HEADER><BODY><DESC><STATICVARIABLES>" +
               sv +
               "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"ZdrUdf\" ISMODIFY=\"No\"><TYPE>Voucher</TYPE>" +
               extra + "</COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    };
    const std::string fetch = util::join(TallyClient::kVoucherFetch, ", ");
    std::string b_extra = "<NATIVEMETHOD>" + fetch + "</NATIVEMETHOD>";
    if (!names.empty()) {
        // At most the first 300 names in sorted order are requested, which bounds the request
        // size. With no names the B request is identical to A.
        std::vector<std::string> first(names.begin(), names.begin() + std::min<size_t>(300, names.size()));
        b_extra += "<FETCH>" + util::join(first, ", ") + "</FETCH>";
    }
    // A asks for the usual voucher fields, B adds the UDF names from the TDL files, C uses
    // wildcards and D exports the Day Book report. The key also forms the output file name.
    const std::vector<std::pair<std::string, std::string>> variants = {
        {"A_now", coll("<NATIVEMETHOD>" + fetch + "</NATIVEMETHOD>")},
        {"B_fetch_udf", coll(b_extra)},
        {"C_fetch_all",
         coll("<FETCH>*, AllLedgerEntries.*, AllInventoryEntries.*, AllInventoryEntries.BatchAllocations.*</FETCH>")},
        {"D_daybook",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Day Book</ID>"
         "</HEADER><BODY><DESC><STATICVARIABLES>" +
             sv + "<EXPLODEFLAG>Yes</EXPLODEFLAG></STATICVARIABLES></DESC></BODY></ENVELOPE>"},
    };

    std::vector<std::string> summary = {
        "UDF probe  company=" + name + "  day=" + the_day + "  TDL UDFs=" + std::to_string(names.size()), ""};
    for (const auto& [key, request] : variants) {
        std::string line;
        // The try block is inside the loop, so a request that fails yields an ERROR line and the
        // remaining ones still run.
        try {
            std::string text = client.post(request);
            // The answer is saved before it is examined, so the raw text is on disk even if the
            // counting below throws.
            util::write_atomic(cfg.data_dir / ("udf_probe_" + key + ".xml"), text);
            std::set<std::string> found;
            for (const auto& m : udf_desc_re().find_all(text)) found.insert(m.str(1));
            size_t vouchers = 0;
            for (size_t p = text.find("<VOUCHER"); p != std::string::npos; p = text.find("<VOUCHER", p + 8)) {
                size_t q = p + 8;
                // The character after the tag name decides: "<VOUCHER " and "<VOUCHER>" count,
                // while "<VOUCHERTYPENAME>" does not.
                if (q < text.size() && (text[q] == '>' || text[q] == ' ' || (text[q] >= 0x09 && text[q] <= 0x0D)))
                    ++vouchers;
            }
            std::vector<std::string> shown;
            for (const auto& f : found) {
                // Only the names shown are capped at 60; the count printed before them covers the
                // full set.
                if (shown.size() == 60) break;
                shown.push_back(f);
            }
            line = ljust(key, 12) + " " + rjust(std::to_string(util::cp_count(text)), 9) + " bytes  vouchers=" +
                   ljust(std::to_string(vouchers), 4) + " UDF fields=" + std::to_string(found.size()) + ": " +
                   util::join(shown, ", ");
        } catch (const std::exception& e) {
            line = ljust(key, 12) + " ERROR " + e.what();
        }
        summary.push_back(line);
        // The log line is cut to 300 code points, while the summary file and the returned list
        // keep it whole.
        log(util::cp_cut(line, 300));
    }
    std::string all = util::join(summary, "\n") + "\n";
    util::write_atomic(cfg.data_dir / "udf_probe_summary.txt", all);
    log("\nSaved: " + (cfg.data_dir / "udf_probe_*.xml").string() + "  and  udf_probe_summary.txt");
    return summary;
}

}  // namespace zandrel::tally
