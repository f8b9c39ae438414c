// Voucher drafts: an accounting voucher checked against the copy (type, date,
// lines, sides, balance, cash and bank, party, bill mode), then written as a
// VOUCHER import with its bill allocations, preview and title.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "tally/tally_client.hpp"
#include "util/book_values.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::entries {

namespace {

// Groups that count as cash or bank. check_cash_and_bank demands one of them for each Contra line,
// but only warns when a Receipt or Payment has none.
const std::vector<std::string> kCashBank{"Cash-in-Hand", "Bank Accounts", "Bank OD A/c"};
// Groups whose ledgers can be the voucher's party; party_of takes the first line that falls under
// either.
const std::vector<std::string> kParties{"Sundry Debtors", "Sundry Creditors"};

// One checked ledger line. clean_lines lets in only amounts above zero, rounded to two places, so
// the direction lives in `dr` alone and a sign is added later, when the XML is written.
struct Line {
    std::string ledger;
    bool dr = false;
    double amount = 0;
};

// The amount of a line as a number: missing, null, empty and false read as 0;
// text is read as a decimal number with blanks around it allowed.
double line_amount(const Json& v) {
    // clean_lines hands over a null Json for an absent amount, so a missing amount becomes 0 and
    // is refused there with a message that names the ledger.
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) return 0;
        // Text that does not parse throws instead of reading as 0, so the user sees the text that
        // was wrong.
        if (auto d = util::parse_double(s)) return *d;
        throw ValidationError("Amount '" + s + "' is not a number");
    }
    // Arrays and objects end up here and are quoted in the message as JSON.
    throw ValidationError("Amount " + v.dump() + " is not a number");
}

// One bill allocation under a ledger line. An empty name means that no NAME element is written, as
// for "On Account".
struct Alloc {
    std::string name;
    std::string type;
    double amount = 0;  // Tally's sign
};

// 1-3. The voucher type and its base type.
std::pair<std::string, std::string> type_and_base(Db& con, const VoucherRequest& r, Json& warnings) {
    // From here on the resolved name is used, not the text as typed, both for the base type lookup
    // and in the XML.
    Resolved vtr = resolve(con, "voucher_types", r.voucher_type, "Voucher type");
    const std::string vt = vtr.name;
    if (vtr.note) warnings.push_back(*vtr.note);
    // The name stands in as its own base when the table has no row for it or the column holds no
    // text, so a type called Sales with no base is handled as Sales.
    std::string base = vt;
    {
        auto rows = q(con, "SELECT base_type FROM voucher_types WHERE name=?", {vt});
        if (!rows.empty() && std::holds_alternative<std::string>(rows[0][0])) base = std::get<std::string>(rows[0][0]);
    }
    // The base decides, not the name: a voucher type with a name of its own passes if its base is
    // supported.
    if (!is_supported_base(base))
        throw EntryError("'" + vt + "' (" + base + ") entries cannot be made by AI yet. Supported: " +
                         util::join(kSupportedBases, ", "));
    return {vt, base};
}

// 4-7. The date. Only YYYY-MM-DD: another form would reach Tally as a
// wrong date and slip past the books-start test.
std::pair<std::string, util::Date> voucher_date(Db& con, const VoucherRequest& r, Json& warnings) {
    // A missing or empty date means today in local time.
    std::string d = (r.date && !r.date->empty()) ? *r.date : util::to_iso(util::today_local());
    // Trimmed before parsing because this same text is returned, compared with the books start and
    // later turned into Tally's date form.
    d = util::trim(d);
    auto dd = util::parse_iso(d);
    if (!dd) throw EntryError("Could not read date '" + d + "' (use YYYY-MM-DD)");
    util::check_book_date("Date", *dd);
    // A later date is allowed and only warned about, unlike a date before the books start, which
    // is refused below.
    if (*dd > util::today_local()) warnings.push_back("Date is after today");
    std::string books = meta(con, "books_from");
    // Comparing as text works because YYYY-MM-DD sorts in date order: "2024-03-31" < "2024-04-01".
    // With no start date on record the test is skipped.
    if (!books.empty() && d < books) throw EntryError("Date " + d + " is before the books start date (" + books + ")");
    return {d, *dd};
}

// 8-9. The lines; ledger names are read once for the whole voucher.
std::vector<Line> clean_lines(Db& con, const Json& lines, Json& warnings) {
    // Tested before the ledger names are read, so a request that cannot balance is refused early.
    if (!lines.is_array() || lines.size() < 2)
        throw EntryError("At least 2 ledger lines are needed (one Debit, one Credit)");
    MasterNames ledgers(con, "ledgers");
    std::vector<Line> clean;
    for (const auto& ln : lines) {
        if (!ln.is_object()) throw ValidationError("Each line needs a ledger, a side (dr/cr) and an amount");
        std::optional<std::string> typed;
        // A ledger name made only of digits may arrive as a JSON number and is turned into text.
        // Any other kind leaves `typed` unset, and resolve gets no name to look for.
        if (ln.contains("ledger") && ln["ledger"].is_string()) typed = ln["ledger"].get<std::string>();
        else if (ln.contains("ledger") && ln["ledger"].is_number()) typed = text_form(ln["ledger"]);
        Resolved lr = resolve(ledgers, typed, "Ledger");
        if (lr.note) warnings.push_back(*lr.note);
        double raw = line_amount(ln.contains("amount") ? ln["amount"] : Json());
        // Not-a-number and infinity are refused like a zero amount.
        double amount = std::isfinite(raw) ? util::round_half_even(raw, 2) : 0;
        // The test runs after rounding, so 0.004 becomes 0.00 and is refused. A negative amount is
        // refused as well: the direction may come only from the side, never from a sign.
        if (!(amount > 0)) throw EntryError("Amount for '" + lr.name + "' must be more than 0");
        util::check_amount("Amount for '" + lr.name + "'", amount);
        std::string side;
        // Lowered first, so "Dr" and "DEBIT" pass. A missing or non-text side stays empty and is
        // refused by the next test.
        if (ln.contains("side") && ln["side"].is_string()) side = util::lower(ln["side"].get<std::string>());
        if (side != "dr" && side != "cr" && side != "debit" && side != "credit")
            throw EntryError("Please give side 'dr' or 'cr' for '" + lr.name + "'");
        // Only the four accepted words get this far, so the first letter is enough to tell debit
        // from credit.
        clean.push_back({lr.name, side[0] == 'd', amount});
    }
    return clean;
}

// 10-12. Totals and balance: the debit total, refused unless the credits
// match it.
double balanced_total(const std::vector<Line>& clean) {
    // Each side is summed by itself and then rounded to two places, so that tiny binary fractions
    // do not show up as a difference.
    util::ExactSum sdr, scr;
    for (const auto& l : clean) (l.dr ? sdr : scr).add(l.amount);
    double dr = util::round_half_even(sdr.value(), 2);
    double cr = util::round_half_even(scr.value(), 2);
    // Lines within bounds may still add up beyond them.
    util::check_amount("Debit total", dr);
    util::check_amount("Credit total", cr);
    // The gap is counted in paise, and any gap other than zero refuses the voucher. Debits of
    // 1000.00 against credits of 997.50 give a gap of 250, shown as 2.50 rupees.
    if (const auto gap = util::paise_apart(dr, cr))
        throw EntryError("Debit (\xe2\x82\xb9" + util::grouped(dr) + ") and Credit (\xe2\x82\xb9" + util::grouped(cr) +
                         ") do not match - difference \xe2\x82\xb9" + util::grouped(gap / 100.0));
    // The credit total is equal by now, so this one figure serves as the voucher's amount in the
    // preview, title and data.
    return dr;
}

// 13-15. Cash and bank rules, the invoice-type warning.
void check_cash_and_bank(Db& con, const std::string& base, const std::vector<Line>& clean, const VoucherRequest& r,
                         Json& warnings) {
    // Each line must be cash or bank; the first one that is not stops the draft.
    if (base == "Contra") {
        for (const auto& l : clean)
            if (!under(con, l.ledger, kCashBank))
                throw EntryError("Contra allows only Cash/Bank ledgers - not '" + l.ledger + "'");
    }
    // One cash or bank line among the others is enough here, and having none is only a warning,
    // since the voucher can still be posted.
    if (base == "Receipt" || base == "Payment") {
        bool any = false;
        for (const auto& l : clean) any = under(con, l.ledger, kCashBank) || any;
        if (!any) warnings.push_back(base + " has no Cash/Bank ledger - should this be a Journal?");
    }
    // Depends on the request's invoice flag alone; whether the invoice view is really used also
    // depends on there being a party, which draft_voucher tests later.
    if (is_invoice_base(base) && !r.invoice)
        warnings.push_back("This will be an accounting voucher (not an item-wise invoice) - stock will not change");
}

// 16. The party: the first line under the debtors or creditors ("" for none).
std::string party_of(Db& con, const std::vector<Line>& clean) {
    // Line order decides: with both a customer and a supplier in the voucher, the one listed first
    // becomes the party.
    for (const auto& l : clean)
        if (under(con, l.ledger, kParties)) return l.ledger;
    return "";
}

// The bill allocations of a bill-wise ledger's line under the bill mode.
std::vector<Alloc> allocations(Db& con, const Line& l, const std::string& mode, const std::string& bill_name,
                               const VoucherRequest& r, const std::string& td) {
    // Debit is positive on our side and negative on Tally's. A supplier credited with 1180 is
    // -1180 here and goes out as 1180.
    const double ours = l.dr ? l.amount : -l.amount;
    const double tally_amt = -ours;
    std::vector<Alloc> allocs;
    if (mode == "fifo") {
        // fifo_bills is given the amount in our sign and answers in our sign, so each bill is
        // negated for Tally. One line can yield several allocations this way.
        for (const auto& b : fifo_bills(con, l.ledger, ours)) allocs.push_back({b.name, b.type, -b.amount});
    } else if (mode == "agst_ref" && !bill_name.empty()) {
        // Needs a bill name; "agst_ref" without one falls through to "On Account" at the end.
        allocs.push_back({bill_name, "Agst Ref", tally_amt});
    } else if (mode == "new_ref") {
        // A new bill is named by the first of these that is given: bill name, reference, voucher
        // number. draft_voucher repeats this order for the bill number it records, so change both
        // together.
        std::string nm = !bill_name.empty()         ? bill_name
                         : truthy(r.reference)       ? text_form(r.reference)
                         : truthy(r.voucher_number)  ? text_form(r.voucher_number)
                                                    : "";
        // With nothing given, a name is made from the voucher's date and a random tail, so that
        // the new bill can still be told from others.
        if (nm.empty()) nm = made_up_bill_name("Zdr", td);
        allocs.push_back({nm, "New Ref", tally_amt});
    } else {
        // Reached by "on_account", by "agst_ref" without a bill name, and by any mode not tested
        // above.
        allocs.push_back({"", "On Account", tally_amt});
    }
    return allocs;
}

// The ledger lines with their bill allocations; each allocation's note for
// the preview goes to `notes` (ledger, text).
std::string ledger_entries_xml(Db& con, const std::vector<Line>& clean, const std::string& party, bool inv,
                               const std::string& mode, const VoucherRequest& r, const std::string& td,
                               std::vector<std::pair<std::string, std::string>>& notes) {
    // The element name has to fit the view chosen in draft_voucher; both follow from the same
    // `inv`.
    const char* entry_el = inv ? "LEDGERENTRIES.LIST" : "ALLLEDGERENTRIES.LIST";
    const std::string bill_name = text_form(r.bill_name);
    std::string x;
    for (const auto& l : clean) {
        double ours = l.dr ? l.amount : -l.amount;
        // Negated as in allocations, so the line's AMOUNT and the amounts of its bills carry the
        // same sign.
        double tally_amt = -ours;
        x += std::string("<") + entry_el + ">";
        x += "<LEDGERNAME>" + tally::escape(l.ledger) + "</LEDGERNAME>";
        x += std::string("<ISDEEMEDPOSITIVE>") + (l.dr ? "Yes" : "No") + "</ISDEEMEDPOSITIVE>";
        // Compares names, so if the party's ledger appears on two lines both are marked as the
        // party.
        x += std::string("<ISPARTYLEDGER>") + (!party.empty() && l.ledger == party ? "Yes" : "No") + "</ISPARTYLEDGER>";
        x += "<AMOUNT>" + xml_amount(tally_amt) + "</AMOUNT>";
        // A ledger not kept bill by bill gets neither allocations nor notes, whatever the bill
        // mode says.
        if (billwise(con, l.ledger)) {
            for (const auto& a : allocations(con, l, mode, bill_name, r, td)) {
                x += "<BILLALLOCATIONS.LIST>";
                if (!a.name.empty()) x += "<NAME>" + tally::escape(a.name) + "</NAME>";
                x += "<BILLTYPE>" + a.type + "</BILLTYPE>";
                x += "<AMOUNT>" + xml_amount(a.amount) + "</AMOUNT>";
                x += "</BILLALLOCATIONS.LIST>";
                // The preview note shows the size without Tally's sign, which would look reversed
                // to the user.
                notes.emplace_back(l.ledger, a.type + (a.name.empty() ? "" : " " + a.name) + "  " + money(std::fabs(a.amount)));
            }
        }
        x += std::string("</") + entry_el + ">";
    }
    return x;
}

// ---- preview ----------------------------------------------------------------------------------
Json voucher_preview(const VoucherRequest& r, const std::string& vt, const util::Date& dd, const std::string& party,
                     const Json& party_rows, const std::vector<std::pair<std::string, std::string>>& notes,
                     const std::vector<Line>& clean, double dr) {
    const std::string narration = text_form(r.narration);
    Json fields = Json::object();
    fields["Voucher type"] = vt;
    fields["Date"] = util::to_dmy(dd);
    fields["Voucher no"] = truthy(r.voucher_number) ? r.voucher_number : Json("(Tally will set it)");
    fields["Party"] = party.empty() ? "-" : party;
    // Shows the narration as the user gave it; the mark that draft_voucher may append for finding
    // the voucher again is not part of it.
    fields["Narration"] = narration.empty() ? Json("-") : r.narration;
    fields["Total amount"] = money(dr);
    // Stays null unless the voucher has a party and an invoice base. A row with the same key as a
    // field above replaces that field.
    if (party_rows.is_object())
        for (const auto& [k, v] : party_rows.items()) fields[k] = v;
    if (!notes.empty()) {
        // Ledger names are put before the notes only when more than one ledger has notes. Two
        // bills of a single ledger are listed without its name.
        std::set<std::string> distinct;
        for (const auto& n : notes) distinct.insert(n.first);
        std::vector<std::string> parts;
        for (const auto& n : notes) parts.push_back(distinct.size() > 1 ? n.first + ": " + n.second : n.second);
        fields["Bill-wise"] = util::join(parts, "\n");
    }
    Json plines = Json::array();
    for (const auto& l : clean) {
        Json pl = Json::object();
        pl["ledger"] = l.ledger;
        // The unused side holds 0 and not null, so both columns are always numbers.
        pl["debit"] = l.dr ? Json(l.amount) : Json(0);
        pl["credit"] = l.dr ? Json(0) : Json(l.amount);
        plines.push_back(std::move(pl));
    }
    Json preview = Json::object();
    preview["fields"] = std::move(fields);
    preview["lines"] = std::move(plines);
    preview["total"] = dr;
    return preview;
}

}  // namespace

// With no mark key the voucher is identified by its number, or failing that by its reference, if
// it has either.
DraftPtr draft_voucher(Db& con, const std::string& company, const VoucherRequest& r) {
    return draft_voucher(con, company, r, std::string());
}

// Runs the checks in a fixed order: text, type, date, lines, balance, cash and bank. The first
// refusal throws, so no draft comes out of a bad request, while warnings gather in one list and go
// with the draft. Only then are the XML, preview and data built, from the same checked values.
DraftPtr draft_voucher(Db& con, const std::string& company, const VoucherRequest& request, const std::string& mark_key) {
    // Sent as Tally will keep them, so the mark finds the voucher again.
    VoucherRequest r = request;
    r.voucher_number = tally_trimmed(r.voucher_number);
    r.reference = tally_trimmed(r.reference);
    r.bill_name = tally_trimmed(r.bill_name);
    Json warnings = Json::array();
    // Checked after trimming, so the test sees the very text that will be sent.
    for (const auto& [field, value] : {std::pair<const char*, const Json*>{"Voucher number", &r.voucher_number},
                                       {"Reference", &r.reference}, {"Bill name", &r.bill_name}})
        check_tally_text(field, text_form(*value));
    // The narration alone is checked as text of many lines, and it is not trimmed above.
    check_tally_text("Narration", text_form(r.narration), util::TextLines::many);

    const auto [vt, base] = type_and_base(con, r, warnings);
    const auto [d, dd] = voucher_date(con, r, warnings);
    const std::vector<Line> clean = clean_lines(con, r.lines, warnings);
    const double dr = balanced_total(clean);
    check_cash_and_bank(con, base, clean, r, warnings);

    // 16-17. Party and bill mode.
    const std::string party = party_of(con, clean);
    // A mode given in the request wins. Otherwise a sale or purchase opens a new bill, and any
    // other base goes on account.
    std::string mode = (r.bill_mode && !r.bill_mode->empty()) ? *r.bill_mode
                       : (base == "Sales" || base == "Purchase") ? "new_ref"
                                                                 : "on_account";

    // ---- the VOUCHER element --------------------------------------------------------------
    bool inv = r.invoice && !party.empty() && is_invoice_base(base);
    const char* view = inv ? "Invoice Voucher View" : "Accounting Voucher View";
    const std::string td = tally::to_tally_date(d);

    std::string x;
    x += "<VOUCHER VCHTYPE=\"" + tally::escape_attr(vt) + "\" ACTION=\"Create\" OBJVIEW=\"" + view + "\">";
    x += "<DATE>" + td + "</DATE><EFFECTIVEDATE>" + td + "</EFFECTIVEDATE>";
    x += "<VOUCHERTYPENAME>" + tally::escape(vt) + "</VOUCHERTYPENAME>";
    x += std::string("<PERSISTEDVIEW>") + view + "</PERSISTEDVIEW>";
    x += std::string("<ISINVOICE>") + (inv ? "Yes" : "No") + "</ISINVOICE>";
    if (inv) x += "<VCHENTRYMODE>Accounting Invoice</VCHENTRYMODE>";
    if (truthy(r.voucher_number)) x += "<VOUCHERNUMBER>" + tally::escape(text_form(r.voucher_number)) + "</VOUCHERNUMBER>";
    if (truthy(r.reference)) x += "<REFERENCE>" + tally::escape(text_form(r.reference)) + "</REFERENCE>";
    Json party_rows;
    if (!party.empty()) {
        x += "<PARTYLEDGERNAME>" + tally::escape(party) + "</PARTYLEDGERNAME>";
        if (is_invoice_base(base)) {
            x += "<PARTYNAME>" + tally::escape(party) + "</PARTYNAME>";
            x += "<BASICBASEPARTYNAME>" + tally::escape(party) + "</BASICBASEPARTYNAME>";
            // Filled in for any invoice base with a party, even in the accounting view. The
            // elements go into the XML and the matching rows into the preview.
            auto [els, rows] = party_details(con, party, base);
            for (const auto& e : els) x += e;
            party_rows = std::move(rows);
        }
    }
    std::string narration = text_form(r.narration);
    // What finds this voucher in Tally again when an import's answer is lost:
    // the caller's mark in the narration, else its number, else its reference.
    Json mark = Json::object();
    // Kept apart from `narration` because the mark goes only into the text that is sent.
    std::string narration_sent = narration;
    if (!mark_key.empty()) {
        mark["narration"] = narration_mark(mark_key);
        // The mark follows the narration after a blank, or stands alone when there is none.
        narration_sent += (narration.empty() ? "" : " ") + mark["narration"].get<std::string>();
    } else if (truthy(r.voucher_number)) {
        mark["number"] = text_form(r.voucher_number);
    } else if (truthy(r.reference)) {
        mark["reference"] = text_form(r.reference);
    }
    if (!narration_sent.empty()) x += "<NARRATION>" + tally::escape(narration_sent) + "</NARRATION>";

    std::vector<std::pair<std::string, std::string>> notes;
    // Must run before voucher_preview, because this call fills `notes` with the allocations that
    // the preview lists.
    x += ledger_entries_xml(con, clean, party, inv, mode, r, td, notes);
    x += "</VOUCHER>";

    // ---- preview, title, data ----------------------------------------------------------------------
    Json preview = voucher_preview(r, vt, dd, party, party_rows, notes, clean, dr);
    std::string title = vt + " voucher " + money(dr) + (party.empty() ? "" : " - " + party);
    Json data = Json::object();
    data["voucher_type"] = vt;
    data["date"] = d;
    data["party"] = party;
    data["amount"] = dr;
    // Left out when there was no key, number or reference, since nothing could then identify the
    // voucher.
    if (!mark.empty()) data["mark"] = std::move(mark);
    // What tells a supplier's bills of the same day and amount apart.
    std::string bill_given;
    // Set only when the party is kept bill by bill and the mode names a bill. With "agst_ref" the
    // bill name alone counts, because a reference does not say which bill is settled. A made-up
    // name is not recorded, so this stays empty when a new bill had nothing to be named after.
    if (!party.empty() && (mode == "agst_ref" || mode == "new_ref") && billwise(con, party)) {
        const std::string named = text_form(r.bill_name);
        bill_given = !named.empty() || mode == "agst_ref" ? named
                     : truthy(r.reference)              ? text_form(r.reference)
                     : truthy(r.voucher_number)         ? text_form(r.voucher_number)
                                                        : std::string();
    }
    if (Json bills = bill_no_data(r.reference, bill_given); !bills.is_null()) data["bill_no"] = std::move(bills);
    return new_draft("voucher", company, std::move(title), std::move(preview), envelope(company, "Vouchers", x),
                     std::move(warnings), std::move(data));
}

// Gives names like "Zdr/20240401/3FA9": prefix, date, then four hex digits from a random id. The
// digits are put in upper case, the only form is_made_up_bill_name accepts.
std::string made_up_bill_name(std::string_view prefix, std::string_view tally_date) {
    return std::string(prefix) + "/" + std::string(tally_date) + "/" + util::upper(util::uuid4_hex().substr(0, 4));
}

// Recognises the shape that made_up_bill_name produces, so its prefix, date length, tail length or
// letter case cannot change without changing this too.
bool is_made_up_bill_name(std::string_view name) {
    const auto hex = [](std::string_view t) {
        // The cast is needed because isdigit is undefined for negative char values, which bytes
        // outside ASCII can have.
        return t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) {
                   return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
               });
    };
    const auto digits = [](std::string_view t) {
        return t.size() == 8 && std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    for (std::string_view prefix : {"Zdr/", "KIVO/"})
        if (name.substr(0, prefix.size()) == prefix) {
            // For "Zdr/20240401/3FA9" the rest is "20240401/3FA9", split at its first slash into
            // eight digits and four hex digits. A further slash makes the tail fail its test, so
            // longer names are not taken for made-up ones.
            const std::string_view rest = name.substr(prefix.size());
            const auto slash = rest.find('/');
            return slash != std::string_view::npos && digits(rest.substr(0, slash)) && hex(rest.substr(slash + 1));
        }
    return false;
}

}  // namespace zandrel::entries
