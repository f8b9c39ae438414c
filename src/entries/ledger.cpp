// Ledger drafts: a new Tally ledger checked against the copy, as a LEDGER
// import (create only) with its preview and warnings.
#include <cmath>

#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "tally/tally_client.hpp"
#include "util/book_values.hpp"
#include "util/fuzzy.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::entries {

namespace {

// The address lines of a LEDGER: pieces at new lines and commas, trimmed,
// empty ones dropped. Whole ADDRESS elements are kept while the content stays
// within 2000 characters; the last pieces are dropped when it would not.
std::string address_lines(const std::string& address) {
    // The length counted is that of the finished element, tags and escapes included: "Delhi" costs
    // 5 + 19 = 24 of the 2000.
    std::string out;
    size_t used = 0;  // code points
    // Once one piece does not fit, every later piece is dropped too, even a short one that would
    // fit, so the kept lines are the start of the address without a gap.
    bool full = false;
    for (const auto& line : util::split(address, "\n")) {
        for (const auto& part : util::split(line, ",")) {
            std::string t = util::trim(part);
            if (t.empty() || full) continue;
            std::string el = "<ADDRESS>" + tally::escape(t) + "</ADDRESS>";
            size_t n = util::cp_count(el);
            if (used + n > 2000) {
                full = true;
                continue;
            }
            out += el;
            used += n;
        }
    }
    return out;
}

// Refuses NaN and infinities. It has to run before the range checks, because NaN compares false
// with every number and could slip through them.
void check_number(double v, const char* what) {
    if (!std::isfinite(v)) throw ValidationError(std::string(what) + " is not a number");
}

}  // namespace

// Every check that can refuse the request comes before the XML is built, so a throw leaves no
// half-made draft. Doubts that do not stop the entry are collected in warnings instead.
DraftPtr draft_ledger(Db& con, const std::string& company, const LedgerRequest& r) {
    Json warnings = Json::array();
    std::string name = util::squeeze_space(r.name.value_or(""));
    if (name.empty()) throw EntryError("Ledger name is required");
    check_tally_text("Ledger name", name);
    // An absent group is a null pointer and is skipped here; resolve() refuses it further down.
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"Group", r.group ? &*r.group : nullptr},
                                       {"Email", &r.email}, {"State", &r.state}, {"Pincode", &r.pincode}})
        if (value) check_tally_text(field, *value);
    check_tally_text("Address", r.address, util::TextLines::many);
    if (util::cp_count(name) > 100) throw EntryError("Keep the ledger name under 100 characters");

    MasterNames ledgers(con, "ledgers");
    // The look-up ignores case and the message shows the stored spelling: typing "cash" stops at
    // an existing "Cash".
    if (const std::string* stored = ledgers.exact(util::lower(name)))
        throw EntryError("Ledger '" + *stored + "' already exists in Tally - it will not be created again");
    {
        // The stored names of the lower-case map, as the duplicate check sees them.
        std::vector<std::string> similar;
        // Near matches only warn, since two real ledgers may have close names. Of the three best,
        // those scoring 0.9 or more are listed.
        for (const auto& s : util::fuzzy(name, ledgers.names(), 3))
            if (s.score >= 0.9) similar.push_back(s.name);
        if (!similar.empty())
            warnings.push_back("A similar ledger already exists: " + util::join(similar, ", ") + " - is it the same one?");
    }
    // From here on the group is Tally's own spelling, not the typed one. grp refers into g, so g
    // must stay in scope until the end.
    Resolved g = resolve(con, "groups", r.group, "Group");
    if (g.note) warnings.push_back(*g.note);
    const std::string& grp = g.name;

    std::string gstin = util::upper(util::trim(r.gstin));
    std::string state = r.state;
    if (!gstin.empty()) {
        if (!gstin_valid(gstin))
            throw EntryError("GSTIN '" + gstin + "' is not in the correct format (15 characters, like 09ABCDE1234F1Z5)");
        // A typed state wins; otherwise the first two characters of the GSTIN give it, "09" in the
        // example of the message above.
        if (state.empty()) state = state_of_code(gstin.substr(0, 2));
    }

    std::string digits;
    // Spaces, dashes and the plus sign fall away. "+91" and a ten-digit number make 12 digits, of
    // which the last ten are kept; text without any digit counts as no mobile.
    for (char c : r.mobile)
        if (c >= '0' && c <= '9') digits += c;
    if (!digits.empty() && digits.size() != 10 && digits.size() != 12)
        throw EntryError("Mobile '" + r.mobile + "' is not valid (10 digits needed)");
    std::string mob = digits.size() >= 10 ? digits.substr(digits.size() - 10) : std::string();

    check_number(r.opening_balance, "Opening balance");
    check_number(r.credit_limit, "Credit limit");
    // Rounding comes before the zero tests below, so 0.004 becomes 0 and shows as "-" with no
    // bill-wise warning.
    double ob = util::round_half_even(r.opening_balance, 2);
    util::check_amount("Opening balance", ob);
    util::check_credit_days("Credit days", r.credit_days);
    util::check_credit_limit("Credit limit", r.credit_limit);
    // Only the first letter decides: empty, "Dr" and "debit" are debit, anything else is credit.
    std::string side = r.opening_side.empty() ? "dr" : util::lower(r.opening_side);
    bool debit = !side.empty() && side[0] == 'd';

    bool is_party = false;
    // One matching ancestor is enough to make the ledger a party, which turns bill-wise on.
    for (const auto& row : q(con, "SELECT ancestor FROM group_tree WHERE group_name=?", {grp})) {
        std::string a = std::holds_alternative<std::string>(row[0]) ? util::lower(std::get<std::string>(row[0])) : "";
        if (a == "sundry debtors" || a == "sundry creditors") {
            is_party = true;
            break;
        }
    }
    // Debits are negative in the import: 500 Dr is sent as -500 and 500 Cr as 500. The preview
    // keeps ob and adds the side as text.
    double tally_ob = debit ? -ob : ob;

    std::string x;
    x += "<LEDGER NAME=\"" + tally::escape_attr(name) + "\" ACTION=\"Create\">";
    x += "<NAME.LIST><NAME>" + tally::escape(name) + "</NAME></NAME.LIST>";
    x += "<PARENT>" + tally::escape(grp) + "</PARENT>";
    x += std::string("<ISBILLWISEON>") + (is_party ? "Yes" : "No") + "</ISBILLWISEON>";
    x += "<OPENINGBALANCE>" + xml_amount(tally_ob) + "</OPENINGBALANCE>";
    if (!mob.empty()) x += "<LEDGERMOBILE>" + mob + "</LEDGERMOBILE>";
    if (!r.email.empty()) x += "<EMAIL>" + tally::escape(r.email) + "</EMAIL>";
    if (!gstin.empty())
        x += "<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE><PARTYGSTIN>" + gstin + "</PARTYGSTIN>";
    if (!state.empty()) {
        x += "<LEDSTATENAME>" + tally::escape(state) + "</LEDSTATENAME>";
        x += "<STATENAME>" + tally::escape(state) + "</STATENAME><COUNTRYNAME>India</COUNTRYNAME>";
    }
    if (!r.pincode.empty()) x += "<PINCODE>" + tally::escape(r.pincode) + "</PINCODE>";
    if (!r.address.empty()) x += "<ADDRESS.LIST>" + address_lines(r.address) + "</ADDRESS.LIST>";
    // Zero days are written only when typed, so an untouched field leaves the element out.
    if (r.credit_days != 0 || r.credit_days_typed) x += "<BILLCREDITPERIOD>" + std::to_string(r.credit_days) + " Days</BILLCREDITPERIOD>";
    // The limit is sent as a negative amount whichever sign was entered: 50000 goes out as -50000.
    if (r.credit_limit != 0 || r.credit_limit_typed) x += "<CREDITLIMIT>" + xml_amount(-std::fabs(r.credit_limit)) + "</CREDITLIMIT>";
    x += "</LEDGER>";

    if (ob != 0 && is_party) warnings.push_back("Opening balance is not split bill-wise - Tally will show it as 'On Account'");

    Json preview = Json::object();
    preview["Ledger name"] = name;
    preview["Group"] = grp;
    preview["Opening balance"] = ob == 0 ? std::string("-") : money(ob) + (debit ? " Dr" : " Cr");
    preview["Mobile"] = mob.empty() ? "-" : mob;
    preview["GSTIN"] = gstin.empty() ? "-" : gstin;
    preview["State"] = state.empty() ? "-" : state;
    preview["Address"] = r.address.empty() ? "-" : r.address;
    // Follows the same rule as the XML: a typed zero shows as "0", an untouched one as "-".
    preview["Credit days"] = r.credit_days == 0 && !r.credit_days_typed ? "-" : std::to_string(r.credit_days);
    preview["Bill-wise"] = is_party ? "Yes" : "No";

    Json data = Json::object();
    data["name"] = name;
    data["group"] = grp;
    return new_draft("ledger", company, "New ledger: " + name, std::move(preview),
                     envelope(company, "All Masters", x), std::move(warnings), std::move(data));
}

}  // namespace zandrel::entries
