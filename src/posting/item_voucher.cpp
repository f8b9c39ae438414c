// Item invoices and orders: stock lines with worked-out rates and amounts,
// further ledger lines, the party amount, the bill allocation and Tally's
// item-invoice XML, with a readable preview and warnings.
#include <cmath>
#include <set>

#include "entries/post_once.hpp"
#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "tally/tally_client.hpp"
#include "util/book_values.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

// For messages, the title and the preview only; amounts in the XML go through signed_amt.
std::string disp(double x) { return util::grouped(util::round_half_even(x, 2), 2); }

namespace {

using tally::escape;

// Rounds a rate worked out from an amount: 100 for 3 pieces gives 33.3333.
double r4(double x) { return util::round_half_even(x, 4); }

// In Tally's XML a debit is negative and a credit positive, so a debit of 118 is passed on as
// -118. The sign has to agree with the ISDEEMEDPOSITIVE written beside it, which is Yes for a
// debit.
std::string signed_amt(double amount, bool debit) { return entries::xml_amount(debit ? -amount : amount); }

// Gives 5 June 2025 as "5-Jun-2025", without a leading zero. The fixed table keeps the month names
// English whatever the locale.
std::string due_text(const util::Date& d) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::to_string(static_cast<unsigned>(d.day())) + "-" + kMonths[static_cast<unsigned>(d.month()) - 1] + "-" +
           std::to_string(static_cast<int>(d.year()));
}

struct Line {
    ItemRecord rec;
    // The figures to post, filled in even where the record gave only one of them; the amount is
    // already rounded to the paisa.
    double rate = 0, amount = 0;
    std::string unit, ledger;
};

// What makes an order an order: its number (when the voucher gives one for
// every line) and its due day.
struct Order {
    bool is_order = false;
    // Empty when the voucher itself gives no number; order_of has then made sure that each item
    // has its own.
    std::string order_no;
    // Set only for an order.
    util::Date due_date{};
};

// Every text that goes to Tally, refused when Tally could not take it.
void check_texts(const ItemVoucher& v) {
    for (const auto& [field, value] : {std::pair<const char*, std::string>{"Voucher number", display_text(v.number)},
                                       {"Reference", display_text(v.reference)},
                                       {"Bill name", display_text(v.bill_name)}, {"Order No.", display_text(v.order_no)}})
        entries::check_tally_text(field, value);
    // The one text here that is checked with leave to run over several lines.
    entries::check_tally_text("Narration", v.narration, util::TextLines::many);
    for (const auto& it : v.items) {
        entries::check_tally_text("Godown of '" + it.item + "'", it.godown);
        entries::check_tally_text("Batch of '" + it.item + "'", it.batch);
        entries::check_tally_text("Order No. of '" + it.item + "'", it.order_no);
        entries::check_tally_text("Unit of '" + it.item + "'", it.unit);
    }
}

// The voucher's day, which a caller may give in any form: only a real day a
// book can have goes to Tally.
util::Date voucher_day(const ItemVoucher& v) {
    auto day = util::parse_iso(v.date);
    if (!day) throw EntryError("Could not read date '" + v.date + "' (use YYYY-MM-DD)");
    util::check_book_date("Date", *day);
    return *day;
}

Order order_of(const ItemVoucher& v) {
    Order o;
    // The length test comes first because size() - 5 would wrap round for a shorter name. "Sales
    // Order" passes; the match minds letter case.
    o.is_order = v.base.size() >= 5 && v.base.compare(v.base.size() - 5, 5, "Order") == 0;
    if (!o.is_order) return o;
    // The first of these that is filled in wins, so a plain voucher number can serve as the order
    // number.
    for (const Json* c : {&v.order_no, &v.number, &v.reference})
        if (!blank(*c)) {
            o.order_no = util::trim(display_text(*c));
            break;
        }
    // Without a number for the voucher, a single item lacking its own is enough to refuse the
    // order, since stock_entry_xml would have nothing to write for it.
    if (o.order_no.empty())
        for (const auto& it : v.items)
            if (util::trim(it.order_no).empty())
                throw EntryError(
                    "Order No. is required for an order - give 'order_no' in the voucher (or in each item)");
    // An order without a due day is due on the voucher's own date.
    std::string due_src = blank(v.order_due) ? v.date : display_text(v.order_due);
    // Only the first ten characters are read, so a date followed by a time is accepted too.
    auto pd = util::parse_iso(due_src.substr(0, std::min<size_t>(10, due_src.size())));
    if (!pd) throw EntryError("Order due date '" + display_text(v.order_due) + "' must be YYYY-MM-DD");
    util::check_book_date("Order due date", *pd);
    o.due_date = *pd;
    return o;
}

// The stock lines with their rates, amounts, Tally's units and ledgers;
// `running` gets the sum of the amounts as written, each to the paisa, which
// is what Tally adds up against the party's amount.
std::vector<Line> stock_lines(const ItemVoucher& v, const std::unordered_map<std::string, std::string>& units,
                              bool item_dr, Json& warnings, double& running) {
    std::vector<Line> inv;
    for (const auto& it : v.items) {
        // Missing, zero and negative quantities all stop here, which also keeps the division below
        // from meeting a zero.
        if (!it.qty || *it.qty <= 0) throw EntryError("Quantity for '" + it.item + "' must be more than 0");
        double qty = *it.qty;
        util::check_quantity("Quantity for '" + it.item + "'", qty);
        if (!it.rate && !it.amount) throw EntryError("Rate or amount is required for '" + it.item + "'");
        // A given rate is kept as it is; otherwise it comes from the amount. The check above
        // guarantees that at least one of the two is there.
        double rate = it.rate ? *it.rate : r4(*it.amount / qty);
        util::check_rate("Rate for '" + it.item + "'", rate);
        // A given amount wins over quantity × rate; only a missing one is worked out, so 3 at
        // 33.33 becomes 99.99.
        double amount = it.amount ? *it.amount : util::round_paisa(qty * rate);
        util::check_amount("Amount for '" + it.item + "'", amount);
        // The allowance is 1 rupee up to an amount of 1000 and 0.1% above it, so 5000 may be off
        // by 5. A larger gap only warns, and the given amount is still posted: 10 at 99 against
        // 1000 differs by 10 and is reported.
        if (std::fabs(qty * rate - amount) > std::max(1.0, amount * 0.001))
            warnings.push_back(it.item + ": qty × rate (₹" + disp(qty * rate) + ") and amount (₹" + disp(amount) +
                               ") do not match");
        std::string unit;
        // The unit from the stock list wins, and the voucher's own is used only when the list has
        // none for the item.
        auto u = units.find(it.item);
        if (u != units.end() && !u->second.empty())
            unit = u->second;
        else
            unit = it.unit;
        // Letter case is ignored, so "nos" against "Nos" gives no warning.
        if (!it.unit.empty() && !unit.empty() && util::lower(it.unit) != util::lower(unit))
            warnings.push_back(it.item + ": JSON unit is '" + it.unit + "' but Tally unit is '" + unit +
                               "' - used the Tally unit");
        // The item's own ledger goes first, then the voucher's default; an empty text counts as
        // not given.
        std::string ledger = it.ledger && !it.ledger->empty() ? *it.ledger : v.default_ledger.value_or("");
        if (ledger.empty())
            throw EntryError(std::string("A ") + (item_dr ? "purchase" : "sales") + " ledger is required for '" +
                             it.item + "' ('item_ledger' in the voucher or 'ledger' in the item)");
        Line l{it, rate, util::round_paisa(amount), unit, ledger};
        // The rounded amount is added, not the raw one: two lines of 10.004 are posted as 10.00
        // each and must come to 20.00, where the raw sum would round to 20.01.
        running += l.amount;
        inv.push_back(std::move(l));
    }
    return inv;
}

// The party's amount: the items, plus the further lines on the items' side,
// less those on the party's side; refused unless above 0 and near the total
// the voucher expects.
double party_amount(const ItemVoucher& v, double running, bool item_dr) {
    double total_items = util::round_paisa(running);
    double same = 0, opp = 0;
    for (const auto& o : v.others) {
        // Amounts are checked one by one before they are added. A line without a side counts as a
        // credit, a rule that item_preview and the XML in draft_item_voucher repeat.
        util::check_amount("Amount for '" + o.ledger + "'", o.amount);
        bool debit = o.side && *o.side == "dr";
        (debit == item_dr ? same : opp) += util::round_paisa(o.amount);
    }
    same = util::round_paisa(same);
    opp = util::round_paisa(opp);
    // For a sale with items of 1000, two tax credits of 90 and a discount debit of 30, this gives
    // 1000 + 180 - 30 = 1150. Each sum is rounded on its own so that floating-point drift does not
    // reach the party's line.
    double party_amt = util::round_paisa(total_items + same - opp);
    if (party_amt <= 0) throw EntryError("Party amount comes to 0 or less - please check the lines");
    // Items and lines within bounds may still add up beyond them.
    util::check_amount("Items total", total_items);
    util::check_amount("Party amount", party_amt);
    // The expected total is only compared, never posted, and a gap of up to 1 rupee passes.
    // Without an expected total the comparison is skipped.
    if (v.expect_total && std::fabs(*v.expect_total - party_amt) > 1)
        throw EntryError("JSON total is ₹" + disp(*v.expect_total) + " but items + tax come to ₹" + disp(party_amt));
    return party_amt;
}

// The party's bill allocation, when the party is kept bill-wise and the
// voucher is no order; its text for the preview goes to `bill_txt`.
std::string bill_allocation_xml(const ItemVoucher& v, const std::string& tdate, double party_amt, bool pdr,
                                std::string& bill_txt) {
    // Three outcomes are possible: "on_account" gives an allocation without a name, "agst_ref" one
    // against an existing bill, and a blank or any other mode a new reference.
    std::string mode = blank(v.bill_mode) ? "new_ref" : display_text(v.bill_mode);
    std::string name, type;
    if (mode == "on_account") {
        type = "On Account";
    } else {
        // The bill's name is taken from the first of these that is filled in. draft_item_voucher
        // walks the same order for its bill data, so the two must change together.
        for (const Json* c : {&v.bill_name, &v.number, &v.reference})
            if (!blank(*c)) {
                name = display_text(*c);
                break;
            }
        // With none of the three given, a name is made from the voucher's day.
        if (name.empty()) name = entries::made_up_bill_name("KIVO", tdate);
        type = mode == "agst_ref" ? "Agst Ref" : "New Ref";
    }
    std::string b = "<BILLALLOCATIONS.LIST>";
    if (!name.empty()) b += "<NAME>" + escape(name) + "</NAME>";
    // The amount and sign equal those of the party's ledger entry that this block sits in, so the
    // whole party amount is allocated to one bill.
    b += "<BILLTYPE>" + type + "</BILLTYPE><AMOUNT>" + signed_amt(party_amt, pdr) + "</AMOUNT></BILLALLOCATIONS.LIST>";
    // The trim removes the blank left behind "On Account", which has no name.
    bill_txt = util::trim(type + " " + name);
    return b;
}

// One stock line with its batch (and the order's number and due day) and
// its sales or purchase ledger.
std::string stock_entry_xml(const Line& l, bool item_dr, const Order& order) {
    // The flag and the sign of the amount both follow item_dr. The same pair is used for the stock
    // line and its ledger allocation, and the batch repeats the amount, so the three cannot
    // disagree.
    const std::string yes_item = item_dr ? "Yes" : "No";
    const bool is_order = order.is_order;
    std::string amt = signed_amt(l.amount, item_dr);
    // The quantity keeps its leading blank, as in " 10 Nos"; only the end is trimmed, for an item
    // without a unit.
    std::string q = util::rtrim(" " + fmtn(*l.rec.qty) + " " + l.unit);
    std::string qe = escape(q);
    // The rate is written with its unit, as in 50/Nos, and a blank godown becomes "Main Location".
    std::string e = "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>" + escape(l.rec.item) +
                    "</STOCKITEMNAME><ISDEEMEDPOSITIVE>" + yes_item + "</ISDEEMEDPOSITIVE><RATE>" + fmtn(l.rate) +
                    "/" + escape(l.unit) + "</RATE><AMOUNT>" + amt + "</AMOUNT><ACTUALQTY>" + qe +
                    "</ACTUALQTY><BILLEDQTY>" + qe + "</BILLEDQTY><BATCHALLOCATIONS.LIST><GODOWNNAME>" +
                    (l.rec.godown.empty() ? std::string("Main Location") : escape(l.rec.godown)) + "</GODOWNNAME>";
    // An order line always names a batch, falling back to "Primary Batch"; on an invoice the
    // element is left out when no batch is given.
    if (!l.rec.batch.empty())
        e += "<BATCHNAME>" + escape(l.rec.batch) + "</BATCHNAME>";
    else if (is_order)
        e += "<BATCHNAME>Primary Batch</BATCHNAME>";
    // The item's own order number goes before the voucher's. order_of has ensured that one of them
    // is filled.
    if (is_order)
        e += "<ORDERNO>" + escape(!util::trim(l.rec.order_no).empty() ? l.rec.order_no : order.order_no) +
             "</ORDERNO>";
    e += "<AMOUNT>" + amt + "</AMOUNT><ACTUALQTY>" + qe + "</ACTUALQTY><BILLEDQTY>" + qe + "</BILLEDQTY>";
    if (is_order) {
        std::string p = due_text(order.due_date);
        e += "<ORDERDUEDATE P=\"" + p + "\">" + p + "</ORDERDUEDATE>";
    }
    e += "</BATCHALLOCATIONS.LIST><ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>" + escape(l.ledger) +
         "</LEDGERNAME><ISDEEMEDPOSITIVE>" + yes_item + "</ISDEEMEDPOSITIVE><AMOUNT>" + amt +
         "</AMOUNT></ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST>";
    return e;
}

// The preview's fields and its lines, party first.
Json item_preview(const ItemVoucher& v, const std::vector<Line>& inv, const Order& order, double party_amt,
                  bool item_dr, const std::string& bill_txt, const Json& prows) {
    // The party stands on the opposite side from the items.
    const bool pdr = !item_dr;
    auto pd = util::parse_iso(v.date);
    Json fields = Json::object();
    fields["Voucher type"] = v.vt;
    fields["Date"] = pd ? util::to_dmy(*pd) : v.date;
    fields["Voucher no"] = blank(v.number) ? Json("(Tally will set it)") : v.number;
    fields["Party"] = v.party;
    fields["Items"] = std::to_string(inv.size());
    fields["Narration"] = v.narration.empty() ? "-" : v.narration;
    fields["Total amount"] = "₹" + disp(party_amt);
    if (!bill_txt.empty()) fields["Bill-wise"] = bill_txt;
    // These come after the fixed fields, and one with the same name replaces the earlier value.
    for (auto& [k, val] : prows.items()) fields[k] = val;
    if (order.is_order) {
        std::string shown = order.order_no;
        if (shown.empty()) {
            // The set shows each number once and in sorted order: items under "PO-7", "PO-3" and
            // "PO-7" read "PO-3, PO-7".
            std::set<std::string> nos;
            for (const auto& it : v.items) nos.insert(it.order_no);
            shown = util::join(std::vector<std::string>(nos.begin(), nos.end()), ", ");
        }
        fields["Order No"] = shown;
        fields["Order due"] = util::to_dmy(order.due_date);
    }
    Json lines = Json::array();
    // The order matches the XML's sides but not its sequence: here the items follow the party
    // directly, while in the XML the further ledger lines come between.
    lines.push_back(Json{{"ledger", v.party}, {"debit", pdr ? party_amt : 0.0}, {"credit", pdr ? 0.0 : party_amt}});
    for (const auto& l : inv)
        lines.push_back(Json{{"ledger", l.rec.item + " (" + fmtn(*l.rec.qty) + " " + l.unit + " @ " + fmtn(l.rate) +
                                            ") → " + l.ledger},
                             {"debit", item_dr ? l.amount : 0.0},
                             {"credit", item_dr ? 0.0 : l.amount}});
    for (const auto& o : v.others) {
        bool debit = o.side && *o.side == "dr";
        lines.push_back(Json{{"ledger", o.ledger}, {"debit", debit ? o.amount : 0.0}, {"credit", debit ? 0.0 : o.amount}});
    }
    return Json{{"fields", fields}, {"lines", lines}, {"total", party_amt}};
}

}  // namespace

entries::DraftPtr draft_item_voucher(Db& con, const ItemVoucher& v,
                                     const std::unordered_map<std::string, std::string>* units_in) {
    // An empty key means no mark in the narration, so the voucher is identified by its number or
    // reference.
    return draft_item_voucher(con, v, units_in, std::string());
}

entries::DraftPtr draft_item_voucher(Db& con, const ItemVoucher& v,
                                     const std::unordered_map<std::string, std::string>* units_in,
                                     const std::string& mark_key) {
    // Texts, the date and the order's fields are checked before the database is read, so bad input
    // fails without a query.
    check_texts(v);
    const util::Date day = voucher_day(v);
    const bool item_dr = is_items_dr(v.base);
    const bool pdr = !item_dr;
    const Order order = order_of(v);
    const bool is_order = order.is_order;

    // Filled only when the caller brings no units. It is declared out here because the pointer
    // below refers to it until the stock lines are built.
    std::unordered_map<std::string, std::string> own_units;
    const std::unordered_map<std::string, std::string>* units = units_in;
    // Reads the whole stock list; a caller drafting many vouchers can pass one map and spare this
    // query each time.
    if (!units) {
        auto st = con.prepare("SELECT name, unit FROM stock_items");
        while (st.step())
            own_units[st.is_null(0) ? "" : st.col_text(0)] = st.is_null(1) ? "" : st.col_text(1);
        units = &own_units;
    }

    Json warnings = Json::array();
    double running = 0;
    // Must run before party_amount, because it is what fills running.
    const std::vector<Line> inv = stock_lines(v, *units, item_dr, warnings, running);
    const double party_amt = party_amount(v, running, item_dr);

    const std::string tdate = util::to_tally(day);
    std::string party = escape(v.party);
    std::vector<std::string> x;
    // The type goes into an attribute here and into element text below, hence the two different
    // escapes.
    x.push_back("<VOUCHER VCHTYPE=\"" + tally::escape_attr(v.vt) + "\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">");
    x.push_back("<DATE>" + tdate + "</DATE><EFFECTIVEDATE>" + tdate + "</EFFECTIVEDATE>");
    x.push_back("<VOUCHERTYPENAME>" + escape(v.vt) + "</VOUCHERTYPENAME>");
    x.push_back(
        "<PERSISTEDVIEW>Invoice Voucher View</PERSISTEDVIEW><ISINVOICE>Yes</ISINVOICE><VCHENTRYMODE>Item "
        "Invoice</VCHENTRYMODE>");
    x.push_back("<PARTYLEDGERNAME>" + party + "</PARTYLEDGERNAME><PARTYNAME>" + party +
                "</PARTYNAME><BASICBASEPARTYNAME>" + party + "</BASICBASEPARTYNAME>");
    // One call gives both parts: the XML elements go straight into the voucher, and the rows go to
    // the preview later on.
    auto [pelems, prows] = entries::party_details(con, v.party, v.base);
    for (const auto& e : pelems) x.push_back(e);
    // Left out when blank; the preview then says that Tally will set the number.
    if (!blank(v.number)) x.push_back("<VOUCHERNUMBER>" + escape(display_text(v.number)) + "</VOUCHERNUMBER>");
    if (!blank(v.reference)) x.push_back("<REFERENCE>" + escape(display_text(v.reference)) + "</REFERENCE>");
    // What finds the voucher in Tally again when an import's answer is lost.
    Json mark = Json::object();
    std::string narration_sent = v.narration;
    // The choices run from the key's mark to the number and then the reference, and only one is
    // kept. With none of them, mark stays empty and is not added to the data.
    if (!mark_key.empty()) {
        mark["narration"] = entries::narration_mark(mark_key);
        // Only the text sent carries the mark. v.narration is untouched, so the preview shows the
        // narration without it.
        narration_sent += (v.narration.empty() ? "" : " ") + mark["narration"].get<std::string>();
    } else if (!blank(v.number)) {
        mark["number"] = display_text(v.number);
    } else if (!blank(v.reference)) {
        mark["reference"] = display_text(v.reference);
    }
    if (!narration_sent.empty()) x.push_back("<NARRATION>" + escape(narration_sent) + "</NARRATION>");
    // The party's entry is left open here, because its bill allocation has to sit inside it; the
    // closing tag follows below.
    x.push_back("<LEDGERENTRIES.LIST><LEDGERNAME>" + party + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
                (pdr ? "Yes" : "No") + "</ISDEEMEDPOSITIVE><ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>" +
                signed_amt(party_amt, pdr) + "</AMOUNT>");
    // Stays empty for an order or a party not kept bill-wise, and the preview then has no
    // "Bill-wise" field.
    std::string bill_txt;
    if (!is_order && entries::billwise(con, v.party))
        x.push_back(bill_allocation_xml(v, tdate, party_amt, pdr, bill_txt));
    x.push_back("</LEDGERENTRIES.LIST>");
    // With these lines the voucher adds up to zero. In a sale of 1000 with 180 tax and a discount
    // of 30, the party's -1150 and the discount's -30 meet +1000 and +180.
    for (const auto& o : v.others) {
        bool debit = o.side && *o.side == "dr";
        x.push_back("<LEDGERENTRIES.LIST><LEDGERNAME>" + escape(o.ledger) + "</LEDGERNAME><ISDEEMEDPOSITIVE>" +
                    (debit ? "Yes" : "No") + "</ISDEEMEDPOSITIVE><AMOUNT>" + signed_amt(o.amount, debit) +
                    "</AMOUNT></LEDGERENTRIES.LIST>");
    }
    for (const auto& l : inv) x.push_back(stock_entry_xml(l, item_dr, order));
    x.push_back("</VOUCHER>");
    std::string body;
    for (const auto& f : x) body += f;

    Json preview = item_preview(v, inv, order, party_amt, item_dr, bill_txt, prows);
    Json data = Json::object();
    data["voucher_type"] = v.vt;
    data["date"] = v.date;
    data["party"] = v.party;
    // The amount worked out from the lines, not the total the voucher expected, which may differ
    // by up to a rupee.
    data["amount"] = party_amt;
    // Lines on the party's side (a round-off down, a discount) keep it below
    // the debits: a look for the voucher compares it with the party's line.
    data["amount_of"] = entries::kPartyAmount;
    data["items"] = inv.size();
    data["is_order"] = is_order;
    if (!mark.empty()) data["mark"] = std::move(mark);
    // What tells a supplier's bills of the same day and amount apart.
    std::string bill_given;
    // Only a name that was given counts here: when bill_allocation_xml has to make one up,
    // bill_given stays empty.
    if (!is_order && entries::billwise(con, v.party) && (blank(v.bill_mode) || display_text(v.bill_mode) != "on_account"))
        for (const Json* c : {&v.bill_name, &v.number, &v.reference})
            if (!blank(*c)) {
                bill_given = display_text(*c);
                break;
            }
    // A null answer means there is nothing to record, and the key is then left out.
    if (Json bills = entries::bill_no_data(v.reference, bill_given); !bills.is_null()) data["bill_no"] = std::move(bills);
    std::string title = v.vt + " (item) ₹" + disp(party_amt) + " - " + v.party;
    return entries::new_draft("voucher", v.company, title, std::move(preview),
                              entries::envelope(v.company, "Vouchers", body), std::move(warnings), std::move(data));
}

}  // namespace zandrel::posting
