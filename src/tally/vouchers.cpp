// The two voucher reads (the collection read and the fast report read), the
// voucher index and the comparison of the two reads.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <tuple>

#include "tally/fast_parts.hpp"
#include "tally/html_entities.hpp"
#include "tally/xml_stream.hpp"
#include "tally/tally_client.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tally {

const char* const kFastVersion = "1";

// vouchers() asks Tally for these fields, and parse_voucher finds them in the answer under
// upper-case tags. A sub-collection comes back as elements with ".LIST" added, so AllLedgerEntries
// is read as ALLLEDGERENTRIES.LIST.
const std::vector<std::string> TallyClient::kVoucherFetch = {
    "Date",      "VoucherTypeName", "VoucherNumber", "PartyLedgerName", "Narration",        "Reference",
    "IsCancelled", "IsOptional",    "IsInvoice",     "GUID",            "MasterID",         "AlterID",
    "AllLedgerEntries", "AllInventoryEntries"};

namespace {

// ---- balancing rule shared by both reads --------------------------------------

// Accounting allocations of stock lines stand in for the voucher's own ledger
// entries only when those do not balance.
void append_allocations_if_unbalanced(std::vector<VoucherLedgerEntry>& entries, std::vector<VoucherLedgerEntry>& alloc) {
    if (alloc.empty()) return;
    // The entries are summed first and the total rounded to two places, so a difference of 0.01
    // still counts as balanced and 0.02 does not. With a party at 118 and tax at -18 the sum is
    // 100, and allocations of -100 are then added to bring it to zero.
    util::ExactSum sum;
    for (const auto& e : entries) sum.add(e.amount);
    if (std::abs(util::round_half_even(sum.value(), 2)) > 0.01) {
        // The allocations are moved out, so the caller must not read the contents of alloc after
        // this call.
        for (auto& a : alloc) entries.push_back(std::move(a));
    }
}

// Serves ledger entries and accounting allocations alike, since both carry the same tags. Amounts
// change sign here, for the entry, its bills and its costs, so an AMOUNT of -500 is stored as 500.
// The caller has already checked that the ledger has a name.
VoucherLedgerEntry ledger_entry(const XmlElement& e) {
    VoucherLedgerEntry r;
    r.amount = -number_value(txt(&e, "AMOUNT"));
    for (const XmlElement* b : e.children_named("BILLALLOCATIONS.LIST")) {
        std::string name = txt(b, "NAME");
        // A bill allocation without a name is left out, as the fast read does for its B lines.
        if (name.empty()) continue;
        r.bills.push_back({name, txt(b, "BILLTYPE"), -number_value(txt(b, "AMOUNT")),
                           whole_number_value(txt(b, "BILLCREDITPERIOD"))});
    }
    for (const XmlElement* cat : e.children_named("CATEGORYALLOCATIONS.LIST")) {
        // The category is written once around its cost centres but stored with each of them. It
        // may be empty, whereas a cost centre needs a name to be kept.
        std::string category = txt(cat, "CATEGORY");
        for (const XmlElement* cc : cat->children_named("COSTCENTREALLOCATIONS.LIST")) {
            std::string centre = txt(cc, "NAME");
            if (centre.empty()) centre = txt(cc, "COSTCENTRENAME");
            if (centre.empty()) continue;
            r.costs.push_back({category, centre, -number_value(txt(cc, "AMOUNT"))});
        }
    }
    r.ledger = txt(&e, "LEDGERNAME");
    return r;
}

}  // namespace

// Builds one record from a VOUCHER element of the collection read. parse_fast_part fills the same
// members from the report lines, and compare_reads holds the two against each other, so a change
// in how a member is read here usually needs its counterpart there.
VoucherRecord parse_voucher(const XmlElement& v) {
    VoucherRecord r;
    auto ledgers = v.children_named("ALLLEDGERENTRIES.LIST");
    // The second tag is tried only when the first gives no element at all. The two lists are never
    // merged, which would count an entry twice if both were present.
    if (ledgers.empty()) ledgers = v.children_named("LEDGERENTRIES.LIST");
    for (const XmlElement* e : ledgers)
        if (!txt(e, "LEDGERNAME").empty()) r.ledger_entries.push_back(ledger_entry(*e));

    auto inv = v.children_named("ALLINVENTORYENTRIES.LIST");
    if (inv.empty()) inv = v.children_named("INVENTORYENTRIES.LIST");
    // Collected over all stock lines, because whether they are needed can be told only once the
    // voucher's own entries are summed.
    std::vector<VoucherLedgerEntry> alloc;
    for (const XmlElement* i : inv) {
        VoucherInventoryLine line;
        line.item = txt(i, "STOCKITEMNAME");
        // A line without an item is passed over whole, its accounting allocations included.
        if (line.item.empty()) continue;
        std::string qty = txt(i, "BILLEDQTY");
        // The actual quantity steps in when no billed one is given. The unit is taken from the
        // same text as the number, so the two cannot come from different fields.
        if (qty.empty()) qty = txt(i, "ACTUALQTY");
        line.qty = number_value(qty);
        line.unit = unit_of(qty);
        line.rate = number_value(txt(i, "RATE"));
        // Stock amounts keep the sign of the answer, unlike the ledger amounts, which ledger_entry
        // negates.
        line.amount = number_value(txt(i, "AMOUNT"));
        // Tally deems positive the stock that comes in: a purchase's lines and
        // a stock journal's production say "Yes", a sale's and a consumption's
        // "No".
        std::string dp = txt(i, "ISDEEMEDPOSITIVE");
        // Without the tag the member keeps its default instead of being set to outward.
        if (!dp.empty()) line.is_inward = yes(dp);
        if (const XmlElement* batch = i->child("BATCHALLOCATIONS.LIST")) line.godown = txt(batch, "GODOWNNAME");
        r.inventory.push_back(std::move(line));
        for (const XmlElement* a : i->children_named("ACCOUNTINGALLOCATIONS.LIST"))
            if (!txt(a, "LEDGERNAME").empty()) alloc.push_back(ledger_entry(*a));
    }
    append_allocations_if_unbalanced(r.ledger_entries, alloc);

    r.guid = txt(&v, "GUID");
    r.master_id = whole_number_value(txt(&v, "MASTERID"));
    r.alter_id = whole_number_value(txt(&v, "ALTERID"));
    r.date = tdate(txt(&v, "DATE"));
    r.vtype = txt(&v, "VOUCHERTYPENAME");
    // The type may be missing as a child element, in which case the attribute on the voucher
    // element itself is used.
    if (r.vtype.empty()) r.vtype = v.attr("VCHTYPE");
    r.vno = txt(&v, "VOUCHERNUMBER");
    r.party = txt(&v, "PARTYLEDGERNAME");
    r.narration = typed_txt(&v, "NARRATION");
    r.reference = txt(&v, "REFERENCE");
    r.cancelled = yes(txt(&v, "ISCANCELLED"));
    r.optional = yes(txt(&v, "ISOPTIONAL"));
    return r;
}

std::vector<VoucherRecord> TallyClient::vouchers(const std::string& company, const std::string& from_date,
                                                 const std::string& to_date, std::optional<std::int64_t> min_alter_id) {
    CollectionQuery q;
    q.company = company;
    q.from_date = from_date;
    q.to_date = to_date;
    // A missing or zero limit means no filter at all. The comparison is strict: with 500 the
    // answer starts at alter id 501, so a caller passes the highest id it already has.
    if (min_alter_id && *min_alter_id) q.filters = {"$AlterID > " + std::to_string(*min_alter_id)};
    std::vector<VoucherRecord> out;
    export_collection_each("Voucher", kVoucherFetch, q, [&](const XmlElement& e) { out.push_back(parse_voucher(e)); });
    return out;
}

// ---- the fast report request -----------------------------------------------------------

namespace {
// The amount formula shared by the lines that carry money. A debit gets a minus and "(-)" is
// turned into a plain "-", which leaves text that reads as a number. A debit whose NumValue is 500
// is written as -500, and parse_fast_part negates it to 500, the sign the collection read gives
// too.
const std::string kAmt =
    "$$StringFindAndReplace:(if $$IsDebit:$Amount then -$$NumValue:$Amount else $$NumValue:$Amount):\"(-)\":\"-\"";
}

const FastLineTable& fast_lines() {
    static const FastLineTable t = {
        {'V', "KivoFastColl",
         {"$Guid", "$MasterID", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\"", "$VoucherTypeName", "$VoucherNumber",
          "$PartyLedgerName", "$Narration", "$Reference", "if $IsCancelled then 1 else 0",
          "if $IsOptional then 1 else 0"},
         "LI"},
        {'L', "AllLedgerEntries", {"$LedgerName", kAmt}, "BK"},
        {'B', "BillAllocations", {"$Name", "$BillType", kAmt, "$$Number:$BillCreditPeriod"}, ""},
        {'K', "CategoryAllocations", {"$Category"}, "C"},
        {'C', "CostCentreAllocations", {"$Name", kAmt}, ""},
        {'I', "AllInventoryEntries",
         {"$StockItemName", "$BilledQty", "$ActualQty", "$Rate", kAmt, "if $IsDeemedPositive then 1 else 0",
          "$$CollectionField:$GodownName:1:BatchAllocations"},
         "A"},
        {'A', "AccountingAllocations", {"$LedgerName", kAmt}, "BK"},
    };
    return t;
}

// A single V line with three values, read back by parse_fast_index as guid, alter id and date in
// this order.
const FastLineTable& index_lines() {
    static const FastLineTable t = {
        {'V', "KivoFastColl", {"$Guid", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\""}, ""},
    };
    return t;
}

// With no collection to repeat over, the report writes one line, whose first field holds the
// number of vouchers. parse_count relies on that single V01.
const FastLineTable& count_lines() {
    static const FastLineTable t = {
        {'V', "", {"$$NumItems:KivoFastColl"}, ""},
    };
    return t;
}

// The collection named here is not declared by fast_report_xml itself. voucher_day_counts has to
// pass its definition as more_tdl.
const FastLineTable& day_count_lines() {
    static const FastLineTable t = {
        {'V', "KivoDayColl", {"$$PyrlYYYYMMDDFormat:$KivoDay:\"-\"", "$KivoVouchers"}, ""},
    };
    return t;
}

namespace {
// Pads to the two digits next_field insists on, so field 1 becomes "01". A line can thus have at
// most 99 formulas.
std::string two_digits(size_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02zu", n);
    return b;
}
}  // namespace

// Writes the request in three passes over the line table: a PART for each letter, then a LINE
// naming its fields, then the FIELD definitions with their formulas. They refer to one another by
// names built from the letter and number, such as KivoPL, KivoLL and KivoFL02, so all three passes
// must build them alike.
std::string fast_report_xml(const std::string& static_vars, std::optional<std::int64_t> min_alter_id,
                            const FastLineTable* lines, const std::string& report, const std::string& fetch,
                            const std::string& more_tdl) {
    // A null or empty table stands for the full voucher report.
    const FastLineTable& t = (lines && !lines->empty()) ? *lines : fast_lines();
    const std::string rep = escape(report);
    std::string x = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>";
    x += rep;
    x += "</ID></HEADER><BODY><DESC><STATICVARIABLES>";
    x += static_vars;
    x += "</STATICVARIABLES><TDL><TDLMESSAGE><REPORT NAME=\"";
    // The name also goes into an attribute, where a double quote would end the value early.
    x += util::replace_all(rep, "\"", "&quot;");
    // The form holds the V part alone, so a table needs a V line. The other parts are reached
    // through the EXPLODE of a line above them.
    x += "\"><FORMS>KivoFastForm</FORMS></REPORT><FORM NAME=\"KivoFastForm\"><PARTS>KivoPV</PARTS></FORM>";
    for (const auto& l : t) {
        std::string k(1, l.letter);
        // A line without a collection is written once, for the report itself.
        x += "<PART NAME=\"KivoP" + k + "\"><LINES>KivoL" + k + "</LINES>";
        if (!l.collection.empty()) x += "<REPEAT>KivoL" + k + " : " + l.collection + "</REPEAT>";
        x += "<SCROLLED>Vertical</SCROLLED></PART>";
    }
    for (const auto& l : t) {
        std::string k(1, l.letter);
        x += "<LINE NAME=\"KivoL" + k + "\"><FIELDS>";
        for (size_t i = 1; i <= l.formulas.size(); ++i) {
            if (i > 1) x += ",";
            x += "KivoF" + k + two_digits(i);
        }
        x += "</FIELDS>";
        // Each letter in sub_lines writes that part below the current line, in the order of the
        // letters. For V, "LI" puts the ledger entries before the stock lines.
        for (char s : l.sub_lines) x += "<EXPLODE>KivoP" + std::string(1, s) + "</EXPLODE>";
        x += "</LINE>";
    }
    for (const auto& l : t) {
        std::string k(1, l.letter);
        for (size_t i = 1; i <= l.formulas.size(); ++i) {
            std::string nn = two_digits(i);
            // The tag is the letter and the number, for example L02 for a ledger entry's amount,
            // which is the form next_field looks for. Formulas contain characters such as quotes
            // and comparison signs, hence the escaping.
            x += "<FIELD NAME=\"KivoF" + k + nn + "\"><SET>" + escape(l.formulas[i - 1]) + "</SET><XMLTAG>" + k + nn +
                 "</XMLTAG></FIELD>";
        }
    }
    // Declared for every table, because the count formula and the grouping by day refer to this
    // collection as well as the V line of the reports that repeat over it.
    x += "<COLLECTION NAME=\"KivoFastColl\"><TYPE>Voucher</TYPE>";
    if (!fetch.empty()) x += "<FETCH>" + escape(fetch) + "</FETCH>";
    if (min_alter_id && *min_alter_id) {
        // The collection tag is closed in both branches. With a limit it names the filter first,
        // and the formula follows as a separate definition outside the collection.
        x += "<FILTER>KivoFastFlt</FILTER></COLLECTION><SYSTEM TYPE=\"Formulae\" NAME=\"KivoFastFlt\">$AlterID &gt; " +
             std::to_string(*min_alter_id) + "</SYSTEM>";
    } else {
        x += "</COLLECTION>";
    }
    // Inserted as it is, without escaping, so the caller must pass complete and well-formed
    // elements.
    x += more_tdl;
    x += "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    return x;
}

// A data report gets the export format spelled out in place of the system name used by the
// collection requests. The other variables stay the same, so both reads cover the same company and
// period.
std::string report_static_vars(const std::string& company, const std::string& from_date, const std::string& to_date) {
    return util::replace_all(TallyClient::static_vars(company, from_date, to_date), "$$SysName:XML",
                             "XML (Data Interchange)");
}

// ---- field values: character references ----------------------------------------------------

namespace {

// The mask test catches the last two code points of every plane: 0x1FFFF & 0xFFFE gives 0xFFFE,
// just as 0xFFFE itself does.
bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

void append_numeric_ref(std::string& out, std::string_view digits, bool hex) {
    // Values beyond U+10FFFF need not be exact: they all become U+FFFD.
    std::uint64_t v = 0;
    // The caller passes only digits valid for the base. Setting bit 0x20 folds the case, so 'F'
    // becomes 'f' and yields 15. Once past the limit, the value is reset to 0x110000 at each
    // digit, which keeps it from overflowing however many digits follow.
    for (char c : digits) {
        int d = (c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v * (hex ? 16 : 10) + std::uint64_t(d);
        if (v > 0x10FFFF) v = 0x110000;
    }
    char32_t cp = char32_t(v);
    // The replacement table comes before the range tests, since a code listed in it is to be
    // replaced even if the tests below would turn it into U+FFFD or drop it.
    for (std::size_t i = 0; i < detail::kCharRefReplacementCount; ++i) {
        if (detail::kCharRefReplacements[i].from == cp) {
            util::append_utf8(out, detail::kCharRefReplacements[i].to);
            return;
        }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        util::append_utf8(out, 0xFFFD);
        return;
    }
    // These references vanish from the text without a substitute, so "a&#1;b" becomes "ab". Tab
    // (0x09) and line feed (0x0A) lie outside the ranges.
    if ((cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
        is_noncharacter(cp))
        return;
    util::append_utf8(out, cp);
}

// A binary search, so kHtmlEntities must stay sorted by name in byte order. Names are looked up
// without the ampersand and the semicolon, and case matters.
const detail::HtmlEntity* find_entity(std::string_view name) {
    const detail::HtmlEntity* b = detail::kHtmlEntities;
    const detail::HtmlEntity* e = b + detail::kHtmlEntityCount;
    auto it = std::lower_bound(b, e, name, [](const detail::HtmlEntity& x, std::string_view n) {
        return std::string_view(x.name) < n;
    });
    if (it != e && std::string_view(it->name) == name) return it;
    return nullptr;
}

bool ref_name_char(char c) {
    return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

// HTML character references in text, decoded in one pass.
std::string decode_charrefs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The position moves past each decoded reference and the output is never read again.
    // "&amp;lt;" thus becomes "&lt;" and not "<".
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        size_t j = amp + 1;
        if (j < n && s[j] == '#') {
            bool hex = j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X');
            // d0 marks the first digit and d the end of the digits. For "&#x41;" the digits are
            // "41", giving 'A'. The closing semicolon is swallowed if present but not required.
            // With no digit at all, only the ampersand is copied and the scan goes on at the '#'.
            size_t d0 = hex ? j + 2 : j + 1, d = d0;
            while (d < n && (hex ? std::isxdigit(static_cast<unsigned char>(s[d])) : (s[d] >= '0' && s[d] <= '9'))) ++d;
            if (d > d0) {
                append_numeric_ref(out, s.substr(d0, d - d0), hex);
                i = (d < n && s[d] == ';') ? d + 1 : d;
                continue;
            }
            out += '&';
            i = amp + 1;
            continue;
        }
        // A name candidate ends at white space, '<', '&', '#', ';' or after 32 characters. An
        // ampersand on its own, as in "A & B", leaves it empty and is kept.
        size_t k = j;
        while (k < n && k - j < 32 && ref_name_char(s[k])) ++k;
        if (k == j) {
            out += '&';
            i = amp + 1;
            continue;
        }
        std::string_view name = s.substr(j, k - j);
        bool semi = k < n && s[k] == ';';
        // With a semicolon any listed name is accepted. Without one the whole name must be a
        // legacy name, the kind HTML also reads unterminated.
        if (semi) {
            if (const auto* e = find_entity(name)) {
                out += e->value;
                i = k + 1;
                continue;
            }
        } else if (const auto* e = find_entity(name); e && e->legacy) {
            out += e->value;
            i = k;
            continue;
        }
        // The longest legacy name that begins the text, the rest kept as is.
        std::string_view whole = s.substr(j, k - j + (semi ? 1 : 0));
        bool done = false;
        // Names are tried from long to short, down to two characters. For "&ampx;" the text is
        // "ampx;": "ampx" is no name, "amp" is, and the result is "&x;". A one-character text
        // starts the loop at 0 and so skips it.
        for (size_t len = whole.size() - 1; len >= 2; --len) {
            const auto* e = find_entity(whole.substr(0, len));
            if (e && e->legacy) {
                out += e->value;
                out.append(whole.substr(len));
                i = j + whole.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        // Nothing matched, so the text stays as it was written, ampersand and semicolon included.
        out += '&';
        out.append(whole);
        i = j + whole.size();
    }
    return out;
}

// The control characters below 0x20 other than tab, line feed and carriage return. Testing single
// bytes is enough, as the bytes of a multi-byte UTF-8 character are all 0x80 or higher.
inline bool bad_char(unsigned char c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// True when the value holds neither a reference nor a character to drop.
bool plain_value(std::string_view s) {
    for (char c : s)
        if (c == '&' || bad_char(static_cast<unsigned char>(c))) return false;
    return true;
}

// The value with its character references decoded and the characters XML
// forbids dropped.
std::string decoded_value(std::string_view s) {
    // Decoding has to come before the dropping, because a reference can itself produce a forbidden
    // character, such as "&#12;" for a form feed. The loop then closes the gaps in place, the
    // write index never passing the read index.
    std::string t = s.find('&') != std::string_view::npos ? decode_charrefs(s) : std::string(s);
    size_t w = 0;
    for (size_t r = 0; r < t.size(); ++r)
        if (!bad_char(static_cast<unsigned char>(t[r]))) t[w++] = t[r];
    t.resize(w);
    return t;
}

}  // namespace

// Decodes and trims one field value. Most of the work is avoided for values that need no change:
// plain text with an ordinary ASCII character at both ends is copied directly.
std::string unesc(std::string_view s) {
    if (plain_value(s)) {
        if (s.empty()) return {};
        auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
        // A byte of 0x80 or more at either end may belong to a multi-byte space, which this test
        // cannot tell, so such values go through util::trim.
        if (f < 0x80 && b < 0x80 && !ascii_space(f) && !ascii_space(b)) return std::string(s);
        return util::trim(s);
    }
    return util::trim(decoded_value(s));
}

// The same decoding as unesc without the trim, for values whose leading and trailing blanks
// matter.
std::string unesc_typed(std::string_view s) { return plain_value(s) ? std::string(s) : decoded_value(s); }

// ---- the fast report answer -------------------------------------------------------------

namespace {

// Multi-byte white space (for the `\s*` before "/>").
size_t space_len(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    // Four bytes are enough for one UTF-8 character, and only the first one decoded is looked at.
    std::string_view rest = s.substr(i, 4);
    std::u32string cps = util::to_u32(rest);
    if (cps.empty() || !util::is_space_cp(cps[0])) return 0;
    std::string enc;
    util::append_utf8(enc, cps[0]);
    // The character is encoded again and compared with the input, so the length returned is that
    // of bytes really present. Malformed input that decodes to something else counts as no space.
    return rest.substr(0, enc.size()) == enc ? enc.size() : 0;
}

// strchr also finds the terminating zero of the string, hence the extra test for a zero character.
bool fast_letter(char c) { return std::strchr("VLBKCIA", c) != nullptr && c != 0; }

// One field as found in the answer: L02 has letter 'L' and digits '0' and '2'. raw is the
// undecoded value and points into the answer's text, so it must not outlive that text.
struct FastToken {
    char letter;
    char d1, d2;
    std::string_view raw;
};

// The next field at or after `pos`; false at the end of the text.
bool next_field(std::string_view s, size_t& pos, FastToken& tok) {
    size_t n = s.size();
    while (true) {
        size_t p = s.find('<', pos);
        if (p == std::string_view::npos || p + 4 > n) {
            pos = n;
            return false;
        }
        // Moved past this '<' before the tests, so that each continue below goes on from the next
        // character and the loop comes to an end.
        pos = p + 1;
        char L = s[p + 1], a = s[p + 2], b = s[p + 3];
        if (!fast_letter(L) || a < '0' || a > '9' || b < '0' || b > '9') continue;
        size_t q = p + 4;
        if (q < n && s[q] == '>') {
            // A value reaches to the next '<', which must open the closing tag of the same name.
            // An element with children or a different closing tag is no field, and the search goes
            // on inside it.
            size_t close = s.find('<', q + 1);
            if (close == std::string_view::npos) continue;
            if (close + 6 <= n && s[close + 1] == '/' && s[close + 2] == L && s[close + 3] == a && s[close + 4] == b &&
                s[close + 5] == '>') {
                tok = {L, a, b, s.substr(q + 1, close - q - 1)};
                pos = close + 6;
                return true;
            }
            continue;
        }
        while (q < n) {
            size_t k = space_len(s, q);
            if (!k) break;
            q += k;
        }
        if (q + 1 < n && s[q] == '/' && s[q + 1] == '>') {
            tok = {L, a, b, {}};
            pos = q + 2;
            return true;
        }
    }
}

// Zero for a letter the table does not have. A line read from the text has at least one value, so
// check_count refuses such a letter.
size_t expected_values(const FastLineTable& t, char letter) {
    for (const auto& l : t)
        if (l.letter == letter) return l.formulas.size();
    return 0;
}

[[noreturn]] void out_of_place(const FastToken& t) {
    throw TallyError(std::string("fast read: field ") + t.letter + t.d1 + t.d2 + " out of place");
}

// Checks that every field other than "01" continues an open line of its own
// letter. Run over the whole text before any line is counted.
void check_field_order(std::string_view text) {
    size_t pos = 0;
    FastToken t;
    // No line is open at first, so an answer starting with, say, V02 is refused. In V01, V02, L01,
    // V03 the last field is out of place because L is open by then. The letter alone is compared
    // here. How many values a line has is for check_count.
    char open = 0;
    while (next_field(text, pos, t)) {
        if (t.d1 == '0' && t.d2 == '1') {
            open = t.letter;
        } else if (open != t.letter) {
            out_of_place(t);
        }
    }
}

// Which values of a line are free text Tally keeps as typed (read without the
// trim), by the line's letter and the value's place.
using TypedValues = bool (*)(char letter, size_t place);

// Calls `line(letter, values)` for each line of the answer, in order, after
// the order of all fields was checked.
template <typename F>
void each_line(std::string_view text, F&& line, TypedValues typed = nullptr) {
    // The strings are reused from line to line to save allocations. vals can therefore be longer
    // than the current line and hold leftovers at its end: the callback must go by count and not
    // by vals.size(). It may move strings out, since each place is assigned anew before it counts
    // again.
    std::vector<std::string> vals;
    size_t count = 0;
    char letter = 0;
    size_t pos = 0;
    FastToken t;
    while (next_field(text, pos, t)) {
        if (t.d1 == '0' && t.d2 == '1') {
            // A line is complete only when the next "01" field shows up, so the one before it is
            // handed over here. The last line has no successor and is passed on after the loop.
            if (letter) line(letter, vals, count);
            letter = t.letter;
            count = 0;
        }
        if (count == vals.size()) vals.emplace_back();
        // The place counts from zero while the tags count from one, so V08 is asked about as place
        // 7.
        vals[count] = typed && typed(t.letter, count) ? unesc_typed(t.raw) : unesc(t.raw);
        ++count;
    }
    if (letter) line(letter, vals, count);
}

template <typename F>
void for_each_line(std::string_view text, F&& line) {
    // The text is gone through twice, so that the callback sees no line at all if some later field
    // is out of order.
    check_field_order(text);
    each_line(text, std::forward<F>(line));
}

// An incomplete or unknown line is refused before its values are used. This is what allows the
// callbacks to index v up to the number of formulas in the table.
void check_count(const FastLineTable& table, char letter, size_t count) {
    size_t want = expected_values(table, letter);
    if (count != want)
        throw TallyError(std::string("fast read: line ") + letter + " has " + std::to_string(count) +
                         " values, expected " + std::to_string(want));
}

}  // namespace

namespace {

// The voucher's narration: Tally keeps its blanks and line breaks, and the
// collection read keeps them too.
bool typed_voucher_value(char letter, size_t place) { return letter == 'V' && place == 7; }

// The records of one part of a fast answer whose field order was checked.
std::vector<VoucherRecord> parse_fast_part(std::string_view text) {
    const FastLineTable& table = fast_lines();
    std::vector<VoucherRecord> out;
    // Runs parallel to out: allocs[i] holds the accounting allocations of voucher out[i], so both
    // must grow together.
    std::vector<std::vector<VoucherLedgerEntry>> allocs;
    // Tells which entry the bill and cost lines that follow belong to: the newest ledger entry,
    // the newest allocation, or none.
    enum { kNone, kLedger, kAlloc } cur_kind = kNone;
    std::string category;

    // The pointer is worked out for each line instead of being kept, because adding to the vectors
    // can move their elements. The kind is set only after an entry was added, so back() has
    // something to return.
    auto current_entry = [&]() -> VoucherLedgerEntry* {
        if (cur_kind == kLedger) return &out.back().ledger_entries.back();
        if (cur_kind == kAlloc) return &allocs.back().back();
        return nullptr;
    };

    each_line(text, [&](char letter, std::vector<std::string>& v, size_t count) {
        check_count(table, letter, count);
        if (letter == 'V') {
            VoucherRecord r;
            r.guid = std::move(v[0]);
            r.master_id = whole_number_value(v[1]);
            r.alter_id = whole_number_value(v[2]);
            r.date = tdate(v[3]);
            r.vtype = std::move(v[4]);
            r.vno = std::move(v[5]);
            r.party = std::move(v[6]);
            r.narration = std::move(v[7]);
            r.reference = std::move(v[8]);
            r.cancelled = v[9] == "1";
            r.optional = v[10] == "1";
            out.push_back(std::move(r));
            allocs.emplace_back();
            // Without this reset, a bill line right after a new voucher would look for an entry in
            // that voucher's still empty list.
            cur_kind = kNone;
            return;
        }
        if (out.empty()) throw TallyError(std::string("fast read: line ") + letter + " before any voucher");
        switch (letter) {
            case 'L':
            case 'A': {
                VoucherLedgerEntry e;
                e.ledger = std::move(v[0]);
                // Negated as in ledger_entry, so both reads store the same sign.
                e.amount = -number_value(v[1]);
                // Entries without a ledger name are added all the same for now. The bill and cost
                // lines below them then attach to them, and not to the entry before, and go away
                // with them at the end.
                if (letter == 'L') {
                    out.back().ledger_entries.push_back(std::move(e));
                    cur_kind = kLedger;
                } else {
                    allocs.back().push_back(std::move(e));
                    cur_kind = kAlloc;
                }
                // A category holds for the cost lines up to the next K line. Clearing it keeps the
                // category of one entry from reaching the next.
                category.clear();
                break;
            }
            case 'B': {
                VoucherLedgerEntry* e = current_entry();
                if (e && !v[0].empty())
                    e->bills.push_back(
                        {std::move(v[0]), std::move(v[1]), -number_value(v[2]), whole_number_value(v[3])});
                break;
            }
            case 'K':
                category = v[0];
                break;
            case 'C': {
                VoucherLedgerEntry* e = current_entry();
                if (e && !v[0].empty()) e->costs.push_back({category, std::move(v[0]), -number_value(v[1])});
                break;
            }
            case 'I': {
                // A stock line closes the entry before it, and does so even when it has no item
                // name and is itself left out.
                cur_kind = kNone;
                if (v[0].empty()) break;
                VoucherInventoryLine line;
                line.item = std::move(v[0]);
                // The same rule as in parse_voucher: the actual quantity counts only when the
                // billed one is empty, and it supplies the unit too.
                const std::string& q = v[1].empty() ? v[2] : v[1];
                line.qty = number_value(q);
                line.unit = unit_of(q);
                line.rate = number_value(v[3]);
                line.amount = number_value(v[4]);
                // The report writes "1" for stock Tally deems positive: stock in.
                line.is_inward = v[5] == "1";
                line.godown = std::move(v[6]);
                out.back().inventory.push_back(std::move(line));
                break;
            }
        }
    }, typed_voucher_value);

    for (size_t i = 0; i < out.size(); ++i) {
        auto& entries = out[i].ledger_entries;
        // Nameless entries leave before the balance is tested, so the sum covers the same entries
        // as in the collection read.
        entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e.ledger.empty(); }),
                      entries.end());
        auto& alloc = allocs[i];
        alloc.erase(std::remove_if(alloc.begin(), alloc.end(), [](const auto& e) { return e.ledger.empty(); }),
                    alloc.end());
        append_allocations_if_unbalanced(entries, alloc);
        // Swapping with an empty vector gives the memory back at once, which clear() would not do.
        // With many vouchers the used-up allocations would otherwise pile up until the end.
        std::vector<VoucherLedgerEntry>().swap(alloc);
    }
    return out;
}


// Where the part after `from` may start: the first voucher field at or after
// it that a scan of the whole text would read as one, or npos.
size_t voucher_start_after(std::string_view text, size_t from) {
    // A candidate is taken only if next_field, started there, returns that very tag: the value
    // must begin five characters on, right behind "<V01>". If the tag is not a proper field,
    // next_field runs on to a later one and the addresses differ. An empty <V01/> is no starting
    // point either, and the search continues.
    while ((from = text.find("<V01", from)) != std::string_view::npos) {
        size_t pos = from;
        FastToken t;
        // The field read from here must open here: a value never holds '<',
        // so a scan from the start reads this tag as a field too.
        if (text.compare(from, 5, "<V01>") == 0 && next_field(text, pos, t) &&
            t.raw.data() == text.data() + from + 5)
            return from;
        ++from;
    }
    return std::string_view::npos;
}

// Answers smaller than two of these are read on the calling thread alone.
constexpr size_t kPartBytes = 3 << 20;
// Counts the calling thread too, so at most three more are started.
constexpr size_t kMostParts = 4;

}  // namespace

std::vector<VoucherRecord> parse_fast(std::string_view text) { return detail::parse_fast_in_parts(text, kPartBytes); }

// A large answer is read in parts on several threads, each part starting at
// a voucher: a batch's answer is read in a fraction of the time, and Tally is
// asked for the next batch that much sooner. The records, and the first error
// in the text's order, are those of a reading from start to end.
std::vector<VoucherRecord> detail::parse_fast_in_parts(std::string_view text, size_t part_bytes) {
    // Part k covers the text from cuts[k] up to cuts[k + 1]. The first part begins at 0 and so
    // takes in whatever stands before the first voucher.
    std::vector<size_t> cuts{0};
    // The inner maximum guards against a division by zero, the outer one gives a short text one
    // part. With parts of 3 MiB, 7 MiB are split in two and 12 MiB or more in four.
    const size_t parts = std::min(kMostParts, std::max<size_t>(1, text.size() / std::max<size_t>(1, part_bytes)));
    for (size_t k = 1; k < parts; ++k) {
        // Aims at equal shares and moves on to the next voucher start. Beginning at least one past
        // the last cut keeps the cuts rising: when one huge voucher spans two targets, the second
        // search cannot return the same place and make an empty part. With no further voucher
        // there are simply fewer parts.
        size_t at = voucher_start_after(text, std::max(cuts.back() + 1, text.size() * k / parts));
        if (at == std::string_view::npos) break;
        cuts.push_back(at);
    }
    cuts.push_back(text.size());
    const size_t n = cuts.size() - 1;
    if (n == 1) {
        check_field_order(text);
        return parse_fast_part(text);
    }
    struct Part {
        // The two kinds are kept apart because a reading from start to end would report a
        // misplaced field in the last part before a bad line in the first.
        std::exception_ptr order_error, line_error;
        std::vector<VoucherRecord> records;
    };
    std::vector<Part> done(n);
    // Each call writes to its own slot of done, which has its full size before any thread starts,
    // and otherwise reads shared data that no longer changes. Errors are stored and not thrown, so
    // all parts finish and the choice of which error to report does not depend on timing.
    auto run = [&](size_t k) {
        const std::string_view part = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
        try {
            check_field_order(part);
        } catch (...) {
            done[k].order_error = std::current_exception();
            return;
        }
        try {
            done[k].records = parse_fast_part(part);
        } catch (...) {
            done[k].line_error = std::current_exception();
        }
    };
    {
        // The block ends the lifetime of the futures before the results are used. A future from
        // std::async with launch::async waits in its destructor, so even if starting a thread
        // throws, none is left running with references to done and cuts.
        std::vector<std::future<void>> others;
        for (size_t k = 1; k < n; ++k) others.push_back(std::async(std::launch::async, run, k));
        run(0);
        for (auto& f : others) f.get();
    }
    // Every field's order is checked before any line is read.
    for (const auto& p : done)
        if (p.order_error) std::rethrow_exception(p.order_error);
    for (const auto& p : done)
        if (p.line_error) std::rethrow_exception(p.line_error);
    size_t total = 0;
    for (const auto& p : done) total += p.records.size();
    // The first part's list is taken over and the others are moved in behind it by part number,
    // which restores the order of the text.
    std::vector<VoucherRecord> out = std::move(done[0].records);
    out.reserve(total);
    for (size_t k = 1; k < n; ++k)
        std::move(done[k].records.begin(), done[k].records.end(), std::back_inserter(out));
    return out;
}

std::string TallyClient::vouchers_fast_text(const std::string& company, const std::string& from_date,
                                            const std::string& to_date, std::optional<std::int64_t> min_alter_id) {
    // Returns the answer unread, so a caller can fetch on one thread and hand the text to
    // parse_fast elsewhere.
    return post_report(fast_report_xml(report_static_vars(company, from_date, to_date), min_alter_id));
}

std::vector<VoucherRecord> TallyClient::vouchers_fast(const std::string& company, const std::string& from_date,
                                                      const std::string& to_date,
                                                      std::optional<std::int64_t> min_alter_id) {
    return parse_fast(vouchers_fast_text(company, from_date, to_date, min_alter_id));
}

// ---- the voucher index -----------------------------------------------------------------

std::vector<VoucherIndexRow> parse_fast_index(std::string_view text) {
    const FastLineTable& table = index_lines();
    std::vector<VoucherIndexRow> out;
    for_each_line(text, [&](char letter, std::vector<std::string>& v, size_t count) {
        // The index report has V lines and nothing else, so another letter means the answer
        // belongs to a different request.
        if (letter != 'V') throw TallyError(std::string("fast read: line ") + letter + " before any voucher");
        check_count(table, letter, count);
        // A row without a guid cannot be matched to a voucher and is left out.
        if (v[0].empty()) return;
        out.push_back({std::move(v[0]), whole_number_value(v[1]), tdate(v[2])});
    });
    return out;
}

std::vector<VoucherIndexRow> TallyClient::voucher_index(const std::string& company, const std::string& from_date,
                                                        const std::string& to_date, bool fast) {
    return voucher_index_later(company, from_date, to_date, fast)();
}

// The request is sent and its answer received before this returns. Only the parsing is put off
// until the returned function is called, so errors of the exchange surface here and errors in the
// content surface there.
std::function<std::vector<VoucherIndexRow>()> TallyClient::voucher_index_later(const std::string& company,
                                                                               const std::string& from_date,
                                                                               const std::string& to_date, bool fast) {
    if (fast) {
        std::string xml = fast_report_xml(report_static_vars(company, from_date, to_date), std::nullopt,
                                          &index_lines(), "KivoVchIndex", "");
        // Held by a shared pointer because std::function copies what it captures: copies of the
        // function share the one text, which lives as long as any of them.
        auto text = std::make_shared<std::string>(post_report(xml));
        return [text] { return parse_fast_index(*text); };
    }
    CollectionQuery q;
    q.company = company;
    q.from_date = from_date;
    q.to_date = to_date;
    q.name = "ZandrelIndex";
    auto request = std::make_shared<std::string>(collection_xml("Voucher", {"GUID", "AlterID", "Date"}, q));
    auto text = std::make_shared<std::string>(post(*request));
    // The address is taken now and the rest is shared, so the function does not refer back to this
    // client and can be called after it is gone.
    return [where = url(), request, text] { return detail::read_voucher_index(where, *request, *text); };
}

namespace {

// A count as a report field shows it (already unescaped).
std::int64_t count_value(const std::string& shown) {
    // Digit grouping, should Tally write the number so, is no part of it.
    const std::string value = util::replace_all(shown, ",", "");
    std::int64_t n = 0;
    // from_chars takes no leading blanks and stops at the first character that is no digit, so the
    // end has to be checked as well. "12,345" gives 12345, while an empty text, "12a", "-3" and a
    // number too large for 64 bits are refused.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0)
        throw TallyError("voucher count: '" + util::cp_cut(shown, 40) + "' is no count");
    return n;
}

}  // namespace

std::int64_t parse_count(std::string_view text) {
    const auto open = text.find("<V01>");
    // Searches for the closing tag only if there was an opening one, so a single test covers both
    // being absent. The 5 used below is the length of "<V01>".
    const auto close = open == std::string_view::npos ? open : text.find("</V01>", open);
    if (close == std::string_view::npos) throw TallyError("voucher count: Tally's answer holds no count");
    return count_value(unesc(text.substr(open + 5, close - open - 5)));
}

std::map<std::string, std::int64_t> parse_day_counts(std::string_view text) {
    // Taken from the table so that the check follows it. At present a line has two values, the day
    // and its number of vouchers.
    const std::size_t values = day_count_lines().front().formulas.size();
    std::map<std::string, std::int64_t> out;
    for_each_line(text, [&](char letter, std::vector<std::string>& v, size_t count) {
        if (letter != 'V' || count != values)
            throw TallyError(std::string("voucher count: line ") + letter + " with " + std::to_string(count) +
                             " values is no day");
        const std::string day = tdate(v[0]);
        // An unreadable date is an error here, because dropping the day would make the total too
        // small without anyone noticing.
        if (day.empty()) throw TallyError("voucher count: '" + util::cp_cut(v[0], 40) + "' is no date");
        const std::int64_t n = count_value(v[1]);
        // Tally makes a day's group out of its vouchers: one without any,
        // or a day given twice, is no answer to trust.
        if (n == 0 || !out.emplace(day, n).second)
            throw TallyError("voucher count: day " + day + " given " + (n == 0 ? "with no voucher" : "twice"));
    });
    // Days without vouchers are absent from the result, so a caller must read a missing day as
    // zero.
    return out;
}

std::map<std::string, std::int64_t> TallyClient::voucher_day_counts(const std::string& company,
                                                                    const std::string& from_date,
                                                                    const std::string& to_date) {
    // The period's vouchers grouped by their date, one summed per voucher:
    // Tally passes over them once, as for the single count.
    static const std::string kDays =
        "<COLLECTION NAME=\"KivoDayColl\"><SOURCECOLLECTION>KivoFastColl</SOURCECOLLECTION>"
        "<BY>KivoDay : $Date</BY><AGGRCOMPUTE>KivoVouchers : Sum : 1</AGGRCOMPUTE></COLLECTION>";
    // The grouping has KivoFastColl as its source, so the period set in the static variables
    // limits it as it limits the other reports.
    return parse_day_counts(post_report(fast_report_xml(report_static_vars(company, from_date, to_date), std::nullopt,
                                                        &day_count_lines(), "KivoVchDays", "", kDays)));
}

std::int64_t TallyClient::voucher_count(const std::string& company, const std::string& from_date,
                                        const std::string& to_date) {
    return parse_count(post_report(fast_report_xml(report_static_vars(company, from_date, to_date), std::nullopt,
                                                   &count_lines(), "KivoVchCount", "")));
}

// ---- comparison of two reads -------------------------------------------------------------

namespace {

// Quantities and rates are compared to three places, so 1.0001 and 1.0004 count as equal.
double r3(double x) { return util::round_half_even(x, 3); }

using BillSig = std::tuple<std::string, std::string, double, std::int64_t>;
using CostSig = std::tuple<std::string, std::string, double>;

// Entries are compared place by place, so their order counts. The bills and cost centres inside an
// entry are sorted first and may come in a different order in the two reads. Amounts are rounded
// before both the sorting and the comparison, so tiny differences in floating point do not matter.
bool same_entries(const std::vector<VoucherLedgerEntry>& a, const std::vector<VoucherLedgerEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.ledger != y.ledger || util::round_paisa(x.amount) != util::round_paisa(y.amount)) return false;
        if (x.bills.size() != y.bills.size() || x.costs.size() != y.costs.size()) return false;
        auto bills = [](const VoucherLedgerEntry& e) {
            std::vector<BillSig> s;
            for (const auto& bl : e.bills)
                s.emplace_back(bl.name, bl.type, util::round_paisa(bl.amount), bl.credit_days);
            std::sort(s.begin(), s.end());
            return s;
        };
        auto costs = [](const VoucherLedgerEntry& e) {
            std::vector<CostSig> s;
            for (const auto& c : e.costs) s.emplace_back(c.category, c.cost_centre, util::round_paisa(c.amount));
            std::sort(s.begin(), s.end());
            return s;
        };
        if (bills(x) != bills(y) || costs(x) != costs(y)) return false;
    }
    return true;
}

bool same_inventory(const std::vector<VoucherInventoryLine>& a, const std::vector<VoucherInventoryLine>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.item != y.item || r3(x.qty) != r3(y.qty) || x.unit != y.unit || r3(x.rate) != r3(y.rate) ||
            util::round_paisa(x.amount) != util::round_paisa(y.amount) || x.is_inward != y.is_inward ||
            x.godown != y.godown)
            return false;
    }
    return true;
}

// The label of the first member in which two records differ, or nullptr.
const char* first_difference(const VoucherRecord& a, const VoucherRecord& b) {
    if (a.master_id != b.master_id) return "master id";
    if (a.alter_id != b.alter_id) return "alter id";
    if (a.date != b.date) return "date";
    if (a.vtype != b.vtype) return "type";
    if (a.vno != b.vno) return "number";
    if (a.party != b.party) return "party";
    // White space is evened out on both sides, so a narration that differs only in its blanks and
    // line breaks is no difference.
    if (util::squeeze_space(a.narration) != util::squeeze_space(b.narration)) return "narration";
    if (a.reference != b.reference) return "reference";
    if (a.cancelled != b.cancelled) return "cancelled";
    if (a.optional != b.optional) return "optional";
    if (!same_entries(a.ledger_entries, b.ledger_entries)) return "ledger entries";
    if (!same_inventory(a.inventory, b.inventory)) return "inventory";
    return nullptr;
}

// Finds records by guid while order remembers where each guid first appeared. If a guid occurs
// twice, the later record replaces the earlier one but keeps its place. Records without a guid are
// ignored. The pointers refer to the list passed in, which must stay alive and unchanged.
struct GuidIndex {
    std::vector<std::string> order;
    std::map<std::string, const VoucherRecord*> by_guid;
    explicit GuidIndex(const std::vector<VoucherRecord>& list) {
        for (const auto& r : list) {
            if (r.guid.empty()) continue;
            auto [it, fresh] = by_guid.emplace(r.guid, &r);
            if (fresh) order.push_back(r.guid);
            else it->second = &r;
        }
    }
};

}  // namespace

std::string compare_reads(const std::vector<VoucherRecord>& normal, const std::vector<VoucherRecord>& fast) {
    // Missing vouchers are those of the normal read that the fast one lacks, extra ones the
    // reverse. If there are any, the counts are returned and no members are compared. Past that
    // point both sides hold the same guids, so the at() calls below cannot fail.
    GuidIndex n(normal), f(fast);
    size_t missing = 0, extra = 0;
    for (const auto& g : n.order) missing += f.by_guid.count(g) ? 0 : 1;
    for (const auto& g : f.order) extra += n.by_guid.count(g) ? 0 : 1;
    if (missing || extra)
        return std::to_string(missing) + " voucher(s) missing, " + std::to_string(extra) + " extra";
    for (const auto& g : n.order) {
        const VoucherRecord& a = *n.by_guid.at(g);
        const VoucherRecord& b = *f.by_guid.at(g);
        if (const char* label = first_difference(a, b))
            return std::string(label) + " differs in voucher " + (a.vno.empty() ? a.guid : a.vno) + " (" + a.date + ")";
    }
    // An empty text means the two reads agree.
    return {};
}

std::string unbalanced_voucher(const std::vector<VoucherRecord>& vs) {
    for (const auto& v : vs) {
        // Cancelled vouchers may have no lines at all, so they are not tested.
        if (v.cancelled) continue;
        util::ExactSum sum;
        // Each amount is rounded before it is added, so the sum is that of the amounts as money.
        // Entries of 100.00 and -99.99 still pass, 100.00 and -99.98 are reported.
        for (const auto& e : v.ledger_entries) sum.add(util::round_paisa(e.amount));
        // A voucher with neither ledger entries nor stock lines sums to zero and would pass, so it
        // is caught separately. One with stock lines alone is accepted.
        const bool empty = v.ledger_entries.empty() && v.inventory.empty();
        if (empty || std::abs(util::round_half_even(sum.value(), 2)) > 0.01)
            return "voucher " + (v.vno.empty() ? v.guid : v.vno) + " (" + v.date + ") came with lines that do not add up";
    }
    return {};
}

}  // namespace zandrel::tally
