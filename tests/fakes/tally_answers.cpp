// The simulator's answers: a request envelope in, Tally's answer text out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "fakes/answer_memo.hpp"
#include "fakes/tally_sim.hpp"
#include "fakes/tally_text.hpp"
#include "fakes/xml_tree.hpp"
#include "fakes/tdl_formula.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

namespace zandrel::fakes {

namespace {

using tdl::Obj;
using tdl::Val;

// ------------------------------------------------------ request XML tree

using xml::Node;
using xml::parse_xml;

// Splits at commas, trims each piece and drops empty ones, so "Name, , Guid" gives "Name" and
// "Guid". Case is kept, and callers compare without case or fold it themselves.
std::vector<std::string> comma_list(const std::string& s) {
    std::vector<std::string> out;
    for (auto& part : util::split(s, ",")) {
        std::string t = util::trim(part);
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// ------------------------------------------------------------ text out

struct Out {
    std::string s;
    // Passed on to append_tally_escaped for every escaped text. Answerer copies it from the
    // Behaviour, while line_error uses an Out of its own that keeps the default.
    bool char_refs = false;

    // Appends without escaping, so it is for markup. Text from the books or from the request goes
    // through escaped() or el().
    Out& raw(std::string_view t) {
        s.append(t);
        return *this;
    }
    // Element and attribute text as Tally escapes it.
    Out& escaped(std::string_view t) {
        append_tally_escaped(s, t, char_refs);
        return *this;
    }
    // <TAG TYPE="type">text</TAG>
    Out& el(std::string_view tag, std::string_view text, std::string_view type = {}) {
        // Tag and type are written as they stand and just the text is escaped. An empty text still
        // gives an element with nothing in it, which is how a fetched but unset value shows.
        s += '<';
        s += tag;
        if (!type.empty()) {
            s += " TYPE=\"";
            s += type;
            s += '"';
        }
        s += '>';
        escaped(text);
        s += "</";
        s += tag;
        s += ">\r\n";
        return *this;
    }
};

// Cuts the dashes out by position: "2024-04-01" becomes "20240401". Text of another length is
// returned unchanged, so an empty date stays empty.
std::string tally_date(const std::string& iso) {
    if (iso.size() != 10) return iso;
    return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}
std::string yes_no(bool b) { return b ? "Yes" : "No"; }
// Amounts are held debit positive, in paise, and written with the opposite sign: a debit of 12550
// paise is written as the text of -12550.
std::string tally_amount(Paise debit_positive) { return paise_text(-debit_positive); }
// Keeps the debit-positive sign, unlike tally_amount: 12550 paise become 125.5. This is the number
// that formulas are given.
double rupees(Paise p) { return static_cast<double>(p) / 100.0; }

int unit_decimals(const Company& c, const std::string& unit) {
    for (const auto& u : c.units)
        if (u.name == unit) return u.decimals;
    return 0;
}
// The text starts with a space, as in " 12.50 Kg" for 12.5 with two decimals. Without a unit the
// number stands alone, still after its space.
std::string qty_text(double q, int dec, const std::string& unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.*f", dec, q);
    return unit.empty() ? std::string(buf) : std::string(buf) + " " + unit;
}
// Two decimals whatever the unit's own decimals are, and no leading space: 99.5 per Nos gives
// "99.50/Nos".
std::string rate_text(double r, const std::string& unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    return unit.empty() ? std::string(buf) : std::string(buf) + "/" + unit;
}
// Zero means no credit period and gives empty text rather than "0 Days"; 30 gives "30 Days".
std::string days_text(int d) { return d ? std::to_string(d) + " Days" : std::string(); }

// Tally writes the parent of a top-level object as a control character
// followed by " Primary".
const char* kPrimary = "&#4; Primary";

// ------------------------------------------------- objects for formulas

struct VoucherCtx {
    // Must point to the voucher's company before VoucherObj::sub is asked for inventory entries,
    // since it is dereferenced there to find a unit's decimals. Voucher objects keep a reference
    // to the whole context, so it has to outlive them.
    const Company* company = nullptr;
    FastSkew skew = FastSkew::None;
};

// A view of one bill for formulas. It holds a reference into the books, so it must not outlive
// them. Method names are compared in lower case, and an unknown one gives empty text instead of an
// error, as in the other objects here.
class BillObj : public Obj {
public:
    explicit BillObj(const BillAllocation& b) : b_(b) {}
    Val get(const std::string& m) const override {
        if (m == "name") return Val::str(b_.name);
        if (m == "billtype") return Val::str(b_.type);
        if (m == "amount") return Val::amount(rupees(b_.amount));
        if (m == "billcreditperiod") return Val::str(days_text(b_.credit_days));
        return Val::str("");
    }

private:
    const BillAllocation& b_;
};

class CostObj : public Obj {
public:
    explicit CostObj(const CostAllocation& c) : c_(c) {}
    Val get(const std::string& m) const override {
        if (m == "name" || m == "costcentrename") return Val::str(c_.cost_centre);
        if (m == "amount") return Val::amount(rupees(c_.amount));
        if (m == "category") return Val::str(c_.category);
        return Val::str("");
    }

private:
    const CostAllocation& c_;
};

// Cost allocations of one entry grouped by category, in order of appearance.
std::vector<std::pair<std::string, std::vector<const CostAllocation*>>> by_category(const std::vector<CostAllocation>& costs) {
    // The result holds pointers into `costs`, which must outlive it. Allocations of categories A,
    // B, A give two groups: A with the first and third, B with the second.
    std::vector<std::pair<std::string, std::vector<const CostAllocation*>>> out;
    for (const auto& c : costs) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == c.category; });
        if (it == out.end()) {
            out.push_back({c.category, {}});
            // push_back may have moved the vector's storage, so the iterator is taken anew before
            // it is used below.
            it = out.end() - 1;
        }
        it->second.push_back(&c);
    }
    return out;
}

// Copies the category name and the list of pointers, because the grouping that by_category returns
// is gone once EntryObj::sub has finished its loop. The allocations themselves stay in the books.
class CategoryObj : public Obj {
public:
    CategoryObj(std::string cat, std::vector<const CostAllocation*> costs) : cat_(std::move(cat)), costs_(std::move(costs)) {}
    Val get(const std::string& m) const override {
        if (m == "category" || m == "name") return Val::str(cat_);
        return Val::str("");
    }
    std::vector<std::unique_ptr<Obj>> sub(const std::string& name) const override {
        std::vector<std::unique_ptr<Obj>> out;
        if (name == "costcentreallocations")
            for (const auto* c : costs_) out.push_back(std::make_unique<CostObj>(*c));
        return out;
    }

private:
    std::string cat_;
    std::vector<const CostAllocation*> costs_;
};

// A ledger entry as formulas see it, used both for a voucher's own entries and for the accounting
// allocations of an inventory entry. `adjust` is in paise and is there to skew an amount on
// purpose; the default leaves the entry as it is in the books.
class EntryObj : public Obj {
public:
    EntryObj(const LedgerEntry& e, Paise adjust = 0) : e_(e), adjust_(adjust) {}
    Val get(const std::string& m) const override {
        if (m == "ledgername") return Val::str(e_.ledger);
        if (m == "amount") return Val::amount(rupees(e_.amount + adjust_));
        // Taken from the stored amount, without the adjustment, so a skewed amount does not change
        // the entry's debit or credit flag.
        if (m == "isdeemedpositive") return Val::boolean(e_.amount > 0);
        return Val::str("");
    }
    std::vector<std::unique_ptr<Obj>> sub(const std::string& name) const override {
        std::vector<std::unique_ptr<Obj>> out;
        // New objects are made on each call and belong to the caller, though they still refer to
        // the books. A name that is not known gives an empty list, so a part repeated over it
        // prints nothing.
        if (name == "billallocations")
            for (const auto& b : e_.bills) out.push_back(std::make_unique<BillObj>(b));
        else if (name == "categoryallocations")
            for (auto& [cat, list] : by_category(e_.costs)) out.push_back(std::make_unique<CategoryObj>(cat, list));
        return out;
    }

private:
    const LedgerEntry& e_;
    Paise adjust_;
};

class BatchObj : public Obj {
public:
    BatchObj(const InventoryEntry& i, int dec) : i_(i), dec_(dec) {}
    Val get(const std::string& m) const override {
        if (m == "godownname") return Val::str(i_.godown);
        if (m == "batchname") return Val::str("Primary Batch");
        if (m == "amount") return Val::amount(rupees(i_.amount));
        if (m == "billedqty" || m == "actualqty") {
            // The text carries the unit, as in " 12.50 Kg", so the plain number is set beside it.
            // Code that calculates, such as the sums in summary(), reads `n` and not the text.
            Val v = Val::str(qty_text(i_.qty, dec_, i_.unit));
            v.n = i_.qty;
            return v;
        }
        return Val::str("");
    }

private:
    const InventoryEntry& i_;
    int dec_;
};

// One stock line of a voucher for formulas. Its values should stay in step with inventory_xml,
// which writes the same entry for collection exports: billed and actual quantity are the same
// number in both, and a batch exists just when a godown is set.
class InventoryObj : public Obj {
public:
    InventoryObj(const InventoryEntry& i, int dec) : i_(i), dec_(dec) {}
    Val get(const std::string& m) const override {
        if (m == "stockitemname") return Val::str(i_.item);
        if (m == "billedqty" || m == "actualqty") {
            Val v = Val::str(qty_text(i_.qty, dec_, i_.unit));
            v.n = i_.qty;
            return v;
        }
        if (m == "rate") {
            // As with quantities, the text "99.50/Nos" is for output and `n` keeps the unrounded
            // rate for arithmetic.
            Val v = Val::str(rate_text(i_.rate, i_.unit));
            v.n = i_.rate;
            return v;
        }
        if (m == "amount") return Val::amount(rupees(i_.amount));
        if (m == "isdeemedpositive") return Val::boolean(i_.deemed_positive);
        if (m == "godownname") return Val::str(i_.godown);
        return Val::str("");
    }
    std::vector<std::unique_ptr<Obj>> sub(const std::string& name) const override {
        std::vector<std::unique_ptr<Obj>> out;
        if (name == "accountingallocations")
            for (const auto& a : i_.accounting) out.push_back(std::make_unique<EntryObj>(a));
        else if (name == "batchallocations" && !i_.godown.empty())
            out.push_back(std::make_unique<BatchObj>(i_, dec_));
        return out;
    }

private:
    const InventoryEntry& i_;
    int dec_;
};

// A voucher as filters and report fields see it. It keeps references to both the voucher and the
// context, so an object stored in a list depends on the context of the calling report or
// collection still being there.
class VoucherObj : public Obj {
public:
    VoucherObj(const Voucher& v, const VoucherCtx& ctx) : v_(v), ctx_(ctx) {}
    Val get(const std::string& m) const override {
        if (m == "guid") return Val::str(v_.guid);
        if (m == "masterid") return Val::number(static_cast<double>(v_.master_id));
        if (m == "alterid") return Val::number(static_cast<double>(v_.alter_id));
        if (m == "date") return Val::date(v_.date);
        if (m == "vouchertypename") return Val::str(v_.vtype);
        if (m == "vouchernumber") return Val::str(v_.vno);
        if (m == "partyledgername") return Val::str(v_.party);
        if (m == "narration") return Val::str(v_.narration);
        if (m == "reference") return Val::str(v_.reference);
        if (m == "iscancelled") return Val::boolean(v_.cancelled);
        if (m == "isoptional") return Val::boolean(v_.optional);
        if (m == "isinvoice") return Val::boolean(v_.is_invoice);
        if (m == "enteredby") return Val::str(v_.entered_by);
        if (m == "alteredby") return Val::str(v_.altered_by);
        // User-defined fields are tried last, so a field that shares its name with a method above
        // cannot hide it. Their names are folded here because `m` is compared in lower case.
        for (const auto& [k, val] : v_.udfs)
            if (util::ascii_lower(k) == m) return Val::str(val);
        return Val::str("");
    }
    std::vector<std::unique_ptr<Obj>> sub(const std::string& name) const override {
        std::vector<std::unique_ptr<Obj>> out;
        // Both names give the same entries. The export differs: voucher_xml writes one list or the
        // other depending on which name was fetched.
        if (name == "allledgerentries" || name == "ledgerentries") {
            // With the Amount skew the first entry of each voucher reads 100 paise, that is one
            // rupee, higher: a stored 50000 is seen as 501.00 rupees. The books stay unchanged,
            // and so does voucher_xml, which reads the voucher directly.
            for (size_t i = 0; i < v_.ledger_entries.size(); ++i)
                out.push_back(std::make_unique<EntryObj>(
                    v_.ledger_entries[i], (i == 0 && ctx_.skew == FastSkew::Amount) ? Paise{100} : Paise{0}));
        } else if (name == "allinventoryentries" || name == "inventoryentries") {
            for (const auto& i : v_.inventory)
                out.push_back(std::make_unique<InventoryObj>(i, unit_decimals(*ctx_.company, i.unit)));
        }
        return out;
    }

private:
    const Voucher& v_;
    const VoucherCtx& ctx_;
};

// A master as filters see it: a few named values.
class MapObj : public Obj {
public:
    // Keys must be in lower case, as get() looks names up exactly. A key that was not filled in
    // reads as empty text, so a filter on it sees a blank instead of failing.
    std::map<std::string, Val> values;
    Val get(const std::string& m) const override {
        auto it = values.find(m);
        return it == values.end() ? Val::str("") : it->second;
    }
};

// ----------------------------------------------------------- the answer

struct Refusal {
    // Thrown from deep inside a lookup to give up on the request. While a collection or report is
    // being made, run() catches it and answers with this message in a LINEERROR.
    std::string message;
};

// What the request asked to have exported. A "*" sets `all`, and then want() agrees to everything.
// Code that needs a method to be named outright has to look in `names` instead, as voucher_xml
// does for the second name of each entry list.
struct Fetch {
    bool all = false;
    std::set<std::string> names;  // lower case
    bool want(const std::string& m) const { return all || names.count(m) > 0; }
};

// Answers one request and is then used up: the static variables, the period, the compiled parts
// and the output text are all members, and the text is moved out at the end. The books, the
// behaviour and the memo are borrowed and must outlive it. Without a memo the same answers are
// worked out from the books directly.
class Answerer {
public:
    Answerer(const Books& books, const Behaviour& b, AnswerMemo* memo, std::uint64_t gen)
        : books_(books), b_(b), memo_(memo), gen_(gen) {
        out_.char_refs = b.char_refs;
    }

    std::string run(const std::string& request, bool* hang) {
        // The tree has to stay alive for the whole of run(), since tdl_ and the definitions found
        // through it are pointers into it.
        auto root = parse_xml(request);
        if (!root) return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>\r\n";
        const Node* header = root->child("HEADER");
        std::string tallyrequest = header ? util::ascii_lower(header->child_text("TALLYREQUEST")) : "";
        // A request without a TALLYREQUEST, or without a HEADER at all, gets a success status and
        // an empty DATA, not an error.
        if (tallyrequest.empty())
            return "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
                   " <BODY>\r\n  <DATA>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
        // The header is known to exist from here on, because a missing one left `tallyrequest`
        // empty and returned above.
        std::string type = util::ascii_lower(header->child_text("TYPE"));
        std::string id = header->child_text("ID");
        const Node* body = root->child("BODY");
        const Node* desc = body ? body->child("DESC") : nullptr;
        // Stored under lower-case tags with trimmed values, so later lookups must use lower-case
        // names. If a variable is given twice the last one counts. This has to come before
        // date_var and company(), which read the map.
        if (const Node* sv = desc ? desc->child("STATICVARIABLES") : nullptr)
            for (const auto& k : sv->kids) sv_[util::ascii_lower(k->tag)] = util::trim(k->text);
        const Node* tdl = desc ? desc->child("TDL") : nullptr;
        tdl_ = tdl ? tdl->child("TDLMESSAGE") : nullptr;
        from_ = date_var("svfromdate");
        to_ = date_var("svtodate");
        // Applies just when both ends of the period are given. Both days count, hence the + 1:
        // with a limit of 30, 1 to 30 April passes and 1 April to 1 May does not. The request is
        // then reported through `hang` with empty text in place of an answer.
        if (b_.max_period_days > 0 && !from_.empty() && !to_.empty()) {
            auto f = util::parse_iso(from_), t = util::parse_iso(to_);
            if (f && t && util::days_between(*f, *t) + 1 > b_.max_period_days) {
                if (hang) *hang = true;
                return {};
            }
        }
        try {
            if (tallyrequest != "export") throw Refusal{"Unknown Request, cannot be processed"};
            if (type == "collection") return collection(id);
            if (type == "data") return report(id);
            if (type == "object") throw Refusal{"Object export is not supported"};
            throw Refusal{"Unknown Request, cannot be processed"};
        } catch (const Refusal& r) {
            // Whatever was already written to out_ is dropped, since line_error builds its text
            // from scratch. A request refused halfway through thus gives a complete error envelope
            // and no part of the data.
            return line_error(r.message);
        } catch (const tdl::FormulaError& e) {
            return line_error(e.what());
        }
    }

    // Static and with its own Out, so it works without an Answerer, as line_error_answer needs.
    // STATUS 0 marks the failure, against the 1 that a collection export starts with.
    static std::string line_error(const std::string& message) {
        Out o;
        o.raw("<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>0</STATUS>\r\n </HEADER>\r\n <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <LINEERROR>");
        o.escaped(message);
        o.raw("</LINEERROR>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n");
        return o.s;
    }

private:
    const Books& books_;
    const Behaviour& b_;
    AnswerMemo* memo_;
    // Tells the memo which state of the books this answer is about; a different number makes it
    // throw away what it kept.
    std::uint64_t gen_;
    Out out_;
    std::map<std::string, std::string> sv_;
    const Node* tdl_ = nullptr;
    // The period as ISO dates, both ends included. An empty string leaves that end open.
    std::string from_, to_;

    // Takes both "20240401" and "2024-04-01" and returns the ISO form, which the rest of the class
    // relies on when it compares dates as strings. A variable that is absent or empty gives an
    // empty string, meaning no limit.
    std::string date_var(const std::string& name) const {
        auto it = sv_.find(name);
        if (it == sv_.end() || it->second.empty()) return {};
        std::string v = it->second;
        if (auto d = util::parse_yyyymmdd(v)) return util::to_iso(*d);
        if (auto d = util::parse_iso(v)) return util::to_iso(*d);
        throw Refusal{"Invalid date '" + v + "'"};
    }

    // Looks among the loaded companies alone, ignoring case. A request that names none gets the
    // first loaded one, so the result is a valid pointer or a Refusal, and callers dereference it
    // without a check.
    const Company* company() const {
        auto loaded = books_.loaded();
        auto it = sv_.find("svcurrentcompany");
        if (it == sv_.end() || it->second.empty()) {
            if (loaded.empty()) throw Refusal{"No company is open"};
            return loaded.front();
        }
        for (const Company* c : loaded)
            if (util::iequals(c->name, it->second)) return c;
        throw Refusal{"Could not set 'SVCurrentCompany' to '" + it->second + "'"};
    }

    // Finds a definition in the request's own TDL by tag and NAME, ignoring the case of the name;
    // the first match wins. Null means not defined, and the callers decide whether that is an
    // error or, as in report(), a reason to try something built in.
    const Node* tdl_def(const std::string& kind, const std::string& name) const {
        if (!tdl_) return nullptr;
        for (const Node* n : tdl_->children(kind))
            if (util::iequals(n->attr("NAME"), name)) return n;
        return nullptr;
    }

    // A filter names a formula, whose text stands in a SYSTEM element of type Formulae. A name
    // without one is refused here, before any voucher is looked at.
    std::string formula_text(const std::string& name) const {
        if (tdl_)
            for (const Node* n : tdl_->children("SYSTEM"))
                if (util::ascii_lower(n->attr("TYPE")) == "formulae" && util::iequals(n->attr("NAME"), name))
                    return util::trim(n->text);
        throw Refusal{"Could not find Formula '" + name + "'"};
    }

    // Compiles each named filter once per request, those under FILTERS before those under FILTER.
    // All of them must hold, and evaluation stops at the first that fails, so the order affects
    // the work but not which objects pass.
    std::vector<tdl::Formula> filters_of(const Node& coll) const {
        std::vector<tdl::Formula> out;
        for (const char* tag : {"FILTERS", "FILTER"})
            for (const Node* f : coll.children(tag))
                for (const auto& name : comma_list(f->text)) out.emplace_back(formula_text(name));
        return out;
    }
    // With no filters everything passes.
    static bool pass(const std::vector<tdl::Formula>& filters, const Obj& o) {
        for (const auto& f : filters)
            if (!f.eval(o).is_true()) return false;
        return true;
    }

    Fetch fetch_of(const Node& coll) const {
        Fetch f;
        for (const char* tag : {"NATIVEMETHOD", "FETCH"})
            for (const Node* n : coll.children(tag))
                for (auto m : comma_list(n->text)) {
                    // The name is compared whole, before "*" is expanded and before the part after
                    // a dot is cut. Refusing EnteredBy therefore refuses a request that names it,
                    // but not one that fetches "*".
                    for (const auto& refused : b_.refused_methods)
                        if (util::iequals(refused, m)) throw Refusal{"Could not find Method '" + m + "'"};
                    std::string l = util::ascii_lower(m);
                    if (l == "*") {
                        f.all = true;
                        continue;
                    }
                    // Fetching "AllLedgerEntries.Amount" is kept as "allledgerentries": the whole
                    // list is then exported with all its values, not just the one after the dot.
                    size_t dot = l.find('.');
                    if (dot != std::string::npos) l = l.substr(0, dot);
                    f.names.insert(l);
                }
        return f;
    }

    // ISO dates order as strings the way they order as dates, so no parsing is needed. Both ends
    // are included: from "2024-04-01" to "2024-04-30" takes vouchers dated on either of those
    // days.
    bool in_period(const Voucher& v) const {
        return (from_.empty() || v.date >= from_) && (to_.empty() || v.date <= to_);
    }
    static void in_listing_order(std::vector<const Voucher*>& vs) {
        // By date, then by master id within a day. The MissingVoucher skew depends on this order,
        // because it drops whatever comes last.
        std::stable_sort(vs.begin(), vs.end(), [](const Voucher* a, const Voucher* b) {
            return a->date != b->date ? a->date < b->date : a->master_id < b->master_id;
        });
    }

    // Vouchers of the period, in the order Tally lists them.
    std::vector<const Voucher*> vouchers_in_period(const Company& c) const {
        std::vector<const Voucher*> vs;
        for (const auto& v : c.vouchers)
            if (in_period(v)) vs.push_back(&v);
        in_listing_order(vs);
        return vs;
    }

    // Vouchers of the period that pass the filters, in the order Tally lists
    // them. Filtered before they are put in order, so a request for a few
    // costs one pass over the books and the ordering of those few; a filter
    // by GUIDs is looked up without making the voucher's values.
    std::vector<const Voucher*> vouchers_passing(const Company& c, const std::vector<tdl::Formula>& filters,
                                                 const VoucherCtx& ctx) const {
        std::vector<const Voucher*> vs;
        each_passing(c, filters, ctx, [&](const Voucher& v) { vs.push_back(&v); });
        in_listing_order(vs);
        return vs;
    }

    // The same vouchers in book order, handed to `take` one by one.
    template <class Take>
    void each_passing(const Company& c, const std::vector<tdl::Formula>& filters, const VoucherCtx& ctx,
                      Take&& take) const {
        // The test each voucher must pass, whichever way it was reached. The period is checked
        // first as the cheapest. A filter keyed on the GUID is answered from the string alone, and
        // a VoucherObj is made just for the other filters.
        auto passes = [&](const Voucher& v) {
            if (!in_period(v)) return false;
            for (const auto& f : filters)
                if (!(f.key_method() == "guid" ? f.picks_text(v.guid) : f.eval(VoucherObj(v, ctx)).is_true()))
                    return false;
            return true;
        };
        // Picked by GUIDs: only the vouchers with one of them are tried, in
        // book order, as the pass over the books would meet them.
        const tdl::Formula* by_guid = nullptr;
        // With several GUID filters the last one picks the candidates. The others lose nothing, as
        // `passes` still applies every filter to each candidate.
        for (const auto& f : filters)
            if (f.key_method() == "guid") by_guid = &f;
        if (by_guid && memo_) {
            auto index = memo_->guid_index(c, gen_);
            std::vector<std::size_t> at;
            for (const auto& g : by_guid->picked_texts()) index->candidates(g, at);
            // Positions can repeat, when a GUID is listed twice or two GUIDs share a hash, and
            // they arrive in the order the filter lists them. Sorting and removing duplicates
            // restores book order and hands each voucher over once.
            std::sort(at.begin(), at.end());
            at.erase(std::unique(at.begin(), at.end()), at.end());
            // The index matches hashes and knows nothing of the period or the other filters, so
            // each candidate still has to go through the full test.
            for (std::size_t i : at)
                if (passes(c.vouchers[i])) take(c.vouchers[i]);
        } else {
            for (const auto& v : c.vouchers)
                if (passes(v)) take(v);
        }
    }

    // ------------------------------------------------ collection export

    std::string collection(const std::string& id) {
        // The collection must be defined in the request itself, and its TYPE decides which writer
        // below runs. Definition, type, fetch list and filters are all resolved before output
        // begins. Each writer then applies the filters to its objects and writes the fetched
        // methods alone.
        const Node* coll = tdl_def("COLLECTION", id);
        if (!coll) throw Refusal{"Could not find Collection '" + id + "'"};
        std::string type = coll->child_text("TYPE");
        for (const auto& r : b_.refused_types)
            if (util::iequals(r, type)) throw Refusal{"Unknown Type '" + type + "'"};
        // Spaces are dropped so that "Stock Item" and "StockItem" are one type: `key` is
        // "stockitem" for the choices below, `tag` is "STOCKITEM" for the element name.
        std::string key = util::ascii_lower(util::replace_all(type, " ", ""));
        std::string tag = util::upper(util::replace_all(type, " ", ""));
        Fetch fetch = fetch_of(*coll);
        auto filters = filters_of(*coll);
        std::string child_of = coll->child_text("CHILDOF");

        out_.s.reserve(1 << 16);
        out_.raw("<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
                 " <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n");
        // Lists every loaded company and does not go through company(), so it also works when none
        // is loaded and then gives an empty collection. Filters can see the company's name and
        // nothing else.
        if (key == "company") {
            for (const Company* c : books_.loaded()) {
                MapObj m;
                m.values["name"] = Val::str(c->name);
                if (pass(filters, m)) company_el(*c, fetch);
            }
        } else {
            // All other types belong to one company, so here a request fails if none is loaded or
            // the one it names is not.
            const Company& c = *company();
            if (key == "voucher") vouchers_el(c, fetch, filters, tag);
            else if (key == "ledger") ledgers_el(c, fetch, filters, child_of);
            else if (key == "group") groups_el(c, fetch, filters);
            else if (key == "bills" || key == "bill") bills_el(c, fetch, filters, tag);
            else if (key == "stockitem") items_el(c, fetch, filters);
            else if (key == "vouchertype" || key == "stockgroup" || key == "unit" || key == "godown" ||
                     key == "costcategory" || key == "costcentre")
                simple_el(c, key, tag, fetch, filters);
            else
                throw Refusal{"Unknown Type '" + type + "'"};
        }
        out_.raw("   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n");
        return std::move(out_.s);
    }

    // `name` is escaped, while `extra` is written as it is and has to bring its own leading space,
    // as in " RESERVEDNAME=\"\"".
    void open(const std::string& tag, const std::string& name, const std::string& extra = {}) {
        out_.raw("<").raw(tag).raw(" NAME=\"").escaped(name).raw("\"").raw(extra).raw(">\r\n");
    }
    void close(const std::string& tag) { out_.raw("</").raw(tag).raw(">\r\n"); }
    // The GUID of a master is derived from the company and the master id. Both ids are written
    // with a space before the number, so a reader has to trim them.
    void ids(const Fetch& f, std::int64_t master_id, std::int64_t alter_id, const Company& c) {
        if (f.want("guid")) out_.el("GUID", c.guid_for(master_id), "String");
        if (f.want("masterid")) out_.el("MASTERID", ' ' + std::to_string(master_id), "Number");
        if (f.want("alterid")) out_.el("ALTERID", ' ' + std::to_string(alter_id), "Number");
    }
    // An empty parent marks a top-level object. Its text goes out raw because kPrimary already
    // holds a character reference, whose "&" must not be escaped again.
    void parent_el(const std::string& parent) {
        if (parent.empty())
            out_.raw("<PARENT TYPE=\"String\">").raw(kPrimary).raw("</PARENT>\r\n");
        else
            out_.el("PARENT", parent, "String");
    }

    void company_el(const Company& c, const Fetch& f) {
        open("COMPANY", c.name);
        if (f.want("name")) out_.el("NAME", c.name, "String");
        if (f.want("guid")) out_.el("GUID", c.guid, "String");
        if (f.want("startingfrom")) out_.el("STARTINGFROM", tally_date(c.starting_from), "Date");
        if (f.want("booksfrom")) out_.el("BOOKSFROM", tally_date(c.books_from), "Date");
        if (f.want("endingat")) out_.el("ENDINGAT", tally_date(c.ending_at), "Date");
        if (f.want("lastvoucherdate")) out_.el("LASTVOUCHERDATE", tally_date(c.last_voucher_date()), "Date");
        if (f.want("altvchid")) out_.el("ALTVCHID", ' ' + std::to_string(c.alt_vch_id), "Number");
        if (f.want("altmstid")) out_.el("ALTMSTID", ' ' + std::to_string(c.alt_mst_id), "Number");
        if (f.want("statename")) out_.el("STATENAME", c.state, "String");
        if (f.want("countryname")) out_.el("COUNTRYNAME", c.country, "String");
        if (f.want("gstregistrationnumber")) out_.el("GSTREGISTRATIONNUMBER", c.gstin, "String");
        if (f.want("pincode")) out_.el("PINCODE", c.pincode, "String");
        close("COMPANY");
    }

    void groups_el(const Company& c, const Fetch& f, const std::vector<tdl::Formula>& filters) {
        for (const auto& g : c.groups) {
            MapObj m;
            m.values["name"] = Val::str(g.name);
            // Filters see a top-level group's parent as plain "Primary", without the control
            // character that parent_el writes for the same group.
            m.values["parent"] = Val::str(g.parent.empty() ? "Primary" : g.parent);
            if (!pass(filters, m)) continue;
            open("GROUP", g.name, " RESERVEDNAME=\"\"");
            if (f.want("name")) out_.el("NAME", g.name, "String");
            if (f.want("parent")) parent_el(g.parent);
            if (f.want("isrevenue")) out_.el("ISREVENUE", yes_no(g.is_revenue), "Logical");
            if (f.want("affectsgrossprofit")) out_.el("AFFECTSGROSSPROFIT", yes_no(g.affects_gp), "Logical");
            if (f.want("isdeemedpositive")) out_.el("ISDEEMEDPOSITIVE", yes_no(g.is_deemed_positive), "Logical");
            ids(f, g.master_id, g.alter_id, c);
            close("GROUP");
        }
    }

    // The lines inside carry no TYPE attribute; it stands on the list element. Shared by a
    // ledger's own address and its mailing details.
    void address_list(const std::vector<std::string>& lines) {
        out_.raw("<ADDRESS.LIST TYPE=\"String\">\r\n");
        for (const auto& a : lines) out_.el("ADDRESS", a);
        out_.raw("</ADDRESS.LIST>\r\n");
    }

    void ledgers_el(const Company& c, const Fetch& f, const std::vector<tdl::Formula>& filters, const std::string& child_of) {
        std::map<std::string, Paise> closing;
        // Closing balances mean going through the books, so they are worked out if they are to be
        // exported or if there is any filter, as a filter may compare them.
        if (f.want("closingbalance") || !filters.empty()) {
            // Up to a date on or after the last voucher: the sums kept over all.
            auto all = memo_ ? memo_->all_closings(c, gen_) : nullptr;
            closing = all && (to_.empty() || to_ >= all->last_date) ? all->closings : ledger_closings(c, to_);
        }
        for (const auto& l : c.ledgers) {
            if (!child_of.empty() && !util::iequals(l.parent, child_of)) continue;
            // A ledger missing from the sums closes at its opening balance. The same value is held
            // when no sums were made, but then it is neither exported nor filtered on.
            Paise cl = closing.count(l.name) ? closing[l.name] : l.opening;
            // The values for filters are built just when there is a filter, which spares a plain
            // ledger list one map per ledger.
            if (!filters.empty()) {
                MapObj m;
                m.values["name"] = Val::str(l.name);
                m.values["parent"] = Val::str(l.parent);
                m.values["closingbalance"] = Val::amount(rupees(cl));
                m.values["openingbalance"] = Val::amount(rupees(l.opening));
                m.values["partygstin"] = Val::str(l.gstin);
                if (!pass(filters, m)) continue;
            }
            open("LEDGER", l.name, " RESERVEDNAME=\"\"");
            if (f.want("name")) out_.el("NAME", l.name, "String");
            if (f.want("parent")) out_.el("PARENT", l.parent, "String");
            if (f.want("openingbalance")) out_.el("OPENINGBALANCE", tally_amount(l.opening), "Amount");
            if (f.want("closingbalance")) out_.el("CLOSINGBALANCE", tally_amount(cl), "Amount");
            if (f.want("partygstin")) out_.el("PARTYGSTIN", l.gstin, "String");
            if (f.want("gstregistrationtype")) out_.el("GSTREGISTRATIONTYPE", l.reg_type, "String");
            if (f.want("ledstatename")) out_.el("LEDSTATENAME", l.state, "String");
            if (f.want("countryname")) out_.el("COUNTRYNAME", l.country, "String");
            if (f.want("pincode")) out_.el("PINCODE", l.pincode, "String");
            if (f.want("mailingname")) out_.el("MAILINGNAME", l.mailing_name, "String");
            if (f.want("address") && !l.address.empty()) address_list(l.address);
            if (f.want("ledgermobile")) out_.el("LEDGERMOBILE", l.mobile, "String");
            if (f.want("ledgerphone")) out_.el("LEDGERPHONE", l.phone, "String");
            if (f.want("email")) out_.el("EMAIL", l.email, "String");
            if (f.want("billcreditperiod")) out_.el("BILLCREDITPERIOD", days_text(l.credit_days), "Due Date");
            // A limit of zero stands for none and is written as an empty element, not as a zero
            // amount.
            if (f.want("creditlimit")) out_.el("CREDITLIMIT", l.credit_limit ? tally_amount(l.credit_limit) : "", "Amount");
            if (f.want("isbillwiseon")) out_.el("ISBILLWISEON", yes_no(l.is_billwise), "Logical");
            ids(f, l.master_id, l.alter_id, c);
            // Written when there is a mailing name or an address to show; a state or pincode alone
            // does not bring it out. The details are dated from the start of the books, as are the
            // GST details below, which in turn need a registration type.
            if (f.want("ledmailingdetails") && (!l.mailing_name.empty() || !l.address.empty())) {
                out_.raw("<LEDMAILINGDETAILS.LIST>\r\n");
                if (!l.address.empty()) address_list(l.address);
                out_.el("APPLICABLEFROM", tally_date(c.books_from), "Date");
                out_.el("PINCODE", l.pincode, "String");
                out_.el("MAILINGNAME", l.mailing_name, "String");
                out_.el("STATE", l.state, "String");
                out_.el("COUNTRY", l.country, "String");
                out_.raw("</LEDMAILINGDETAILS.LIST>\r\n");
            }
            if (f.want("ledgstregdetails") && !l.reg_type.empty()) {
                out_.raw("<LEDGSTREGDETAILS.LIST>\r\n");
                out_.el("APPLICABLEFROM", tally_date(c.books_from), "Date");
                out_.el("GSTREGISTRATIONTYPE", l.reg_type, "String");
                out_.el("STATE", l.state, "String");
                out_.el("GSTIN", l.gstin, "String");
                out_.raw("</LEDGSTREGDETAILS.LIST>\r\n");
            }
            if (f.want("billallocations"))
                for (const auto& b : l.opening_bills) {
                    out_.raw("<BILLALLOCATIONS.LIST>\r\n");
                    out_.el("NAME", b.name, "String");
                    out_.el("BILLDATE", tally_date(b.date), "Date");
                    out_.el("BILLCREDITPERIOD", days_text(b.credit_days), "Due Date");
                    out_.el("ISADVANCE", "No", "Logical");
                    out_.el("OPENINGBALANCE", tally_amount(b.amount), "Amount");
                    out_.raw("</BILLALLOCATIONS.LIST>\r\n");
                }
            close("LEDGER");
        }
    }

    void items_el(const Company& c, const Fetch& f, const std::vector<tdl::Formula>& filters) {
        std::map<std::string, StockPosition> closing;
        // Filters on stock items see just the name and parent, so unlike for ledgers the positions
        // are worked out solely for the export.
        if (f.want("closingbalance") || f.want("closingvalue") || f.want("closingrate")) {
            // Up to a date on or after the last voucher: the positions kept over all.
            auto all = memo_ ? memo_->all_closings(c, gen_) : nullptr;
            closing = all && (to_.empty() || to_ >= all->last_date) ? all->stock : stock_closings(c, to_);
        }
        for (const auto& s : c.stock_items) {
            MapObj m;
            m.values["name"] = Val::str(s.name);
            m.values["parent"] = Val::str(s.parent);
            if (!pass(filters, m)) continue;
            int dec = unit_decimals(c, s.unit);
            // An item without a position gets a default StockPosition, and its own opening
            // quantity is not used in its place.
            StockPosition p = closing.count(s.name) ? closing[s.name] : StockPosition{};
            open("STOCKITEM", s.name, " RESERVEDNAME=\"\"");
            if (f.want("name")) out_.el("NAME", s.name, "String");
            if (f.want("parent")) parent_el(s.parent);
            if (f.want("category")) out_.el("CATEGORY", s.category, "String");
            if (f.want("baseunits")) out_.el("BASEUNITS", s.unit, "String");
            if (f.want("gstrate")) out_.el("GSTRATE", Val::number(s.gst_rate, 2).text(), "Number");
            if (f.want("hsncode")) out_.el("HSNCODE", s.hsn, "String");
            if (f.want("openingbalance")) out_.el("OPENINGBALANCE", qty_text(s.opening_qty, dec, s.unit), "Quantity");
            if (f.want("openingvalue")) out_.el("OPENINGVALUE", tally_amount(s.opening_value), "Amount");
            if (f.want("closingbalance")) out_.el("CLOSINGBALANCE", qty_text(p.qty, dec, s.unit), "Quantity");
            if (f.want("closingvalue")) out_.el("CLOSINGVALUE", tally_amount(p.value), "Amount");
            if (f.want("closingrate")) out_.el("CLOSINGRATE", rate_text(p.rate, s.unit), "Rate");
            ids(f, s.master_id, s.alter_id, c);
            close("STOCKITEM");
        }
    }

    void bills_el(const Company& c, const Fetch& f, const std::vector<tdl::Formula>& filters, const std::string& tag) {
        // Bills are those pending up to the end of the period; the start of the period plays no
        // part. `tag` follows the request, so asking for "Bills" gives BILLS elements and "Bill"
        // gives BILL.
        for (const auto& b : pending_bills(c, to_)) {
            MapObj m;
            m.values["name"] = Val::str(b.name);
            m.values["parent"] = Val::str(b.ledger);
            m.values["closingbalance"] = Val::amount(rupees(b.amount));
            if (!pass(filters, m)) continue;
            open(tag, b.name);
            if (f.want("name")) out_.el("NAME", b.name, "String");
            if (f.want("parent")) out_.el("PARENT", b.ledger, "String");
            if (f.want("billdate")) out_.el("BILLDATE", tally_date(b.date), "Date");
            if (f.want("closingbalance")) out_.el("CLOSINGBALANCE", tally_amount(b.amount), "Amount");
            if (f.want("billcreditperiod")) out_.el("BILLCREDITPERIOD", days_text(b.credit_days), "Due Date");
            close(tag);
        }
    }

    void simple_el(const Company& c, const std::string& key, const std::string& tag, const Fetch& f,
                   const std::vector<tdl::Formula>& filters) {
        // The smaller masters are copied into one common row so that a single loop can filter and
        // write them. `has_parent` separates kinds that have no parent at all, units and cost
        // categories, from objects whose empty parent means top level: the first get no PARENT,
        // the second get Primary.
        struct Row {
            std::string name, parent, category;
            std::int64_t master_id = 0, alter_id = 0;
            bool has_parent = true;
        };
        // The last branch takes every remaining key as cost centres. It relies on collection()
        // letting in just the six keys handled here, so a new kind has to be added in both places.
        std::vector<Row> rows;
        if (key == "vouchertype")
            for (const auto& x : c.voucher_types) rows.push_back({x.name, x.parent, "", x.master_id, x.alter_id});
        else if (key == "stockgroup")
            for (const auto& x : c.stock_groups) rows.push_back({x.name, x.parent, "", x.master_id, x.alter_id});
        else if (key == "unit")
            for (const auto& x : c.units) rows.push_back({x.name, "", "", x.master_id, x.alter_id, false});
        else if (key == "godown")
            for (const auto& x : c.godowns) rows.push_back({x.name, x.parent, "", x.master_id, x.alter_id});
        else if (key == "costcategory")
            for (const auto& x : c.cost_categories) rows.push_back({x.name, "", "", x.master_id, x.alter_id, false});
        else
            for (const auto& x : c.cost_centres) rows.push_back({x.name, x.parent, x.category, x.master_id, x.alter_id});
        for (const auto& r : rows) {
            MapObj m;
            m.values["name"] = Val::str(r.name);
            m.values["parent"] = Val::str(r.parent);
            if (!pass(filters, m)) continue;
            open(tag, r.name, " RESERVEDNAME=\"\"");
            if (f.want("name")) out_.el("NAME", r.name, "String");
            if (r.has_parent && f.want("parent")) parent_el(r.parent);
            if (key == "costcentre" && f.want("category")) out_.el("CATEGORY", r.category, "String");
            // A master id of zero means the object has none, and then no GUID or ids are written
            // even if they were fetched.
            if (r.master_id) ids(f, r.master_id, r.alter_id, c);
            close(tag);
        }
    }

    // -------------------------------------------------------- vouchers

    void bills_xml(const std::vector<BillAllocation>& bills) {
        for (const auto& b : bills) {
            out_.raw("<BILLALLOCATIONS.LIST>\r\n");
            out_.el("NAME", b.name, "String");
            out_.el("BILLTYPE", b.type, "String");
            out_.el("BILLCREDITPERIOD", days_text(b.credit_days), "Due Date");
            out_.el("AMOUNT", tally_amount(b.amount), "Amount");
            out_.raw("</BILLALLOCATIONS.LIST>\r\n");
        }
    }
    void costs_xml(const std::vector<CostAllocation>& costs) {
        // Two levels, as Tally nests them: one element per category, holding its cost centres.
        // Categories appear in the order in which the entry first uses them.
        for (auto& [cat, list] : by_category(costs)) {
            out_.raw("<CATEGORYALLOCATIONS.LIST>\r\n");
            out_.el("CATEGORY", cat, "String");
            for (const auto* cc : list) {
                out_.raw("<COSTCENTREALLOCATIONS.LIST>\r\n");
                out_.el("NAME", cc->cost_centre, "String");
                out_.el("AMOUNT", tally_amount(cc->amount), "Amount");
                out_.raw("</COSTCENTREALLOCATIONS.LIST>\r\n");
            }
            out_.raw("</CATEGORYALLOCATIONS.LIST>\r\n");
        }
    }
    // The flag and the amount have opposite senses: a debit of 50000 paise has ISDEEMEDPOSITIVE
    // Yes and a negative AMOUNT. Also used for the accounting allocations inside an inventory
    // entry, which therefore carry their own bills and cost centres.
    void entry_xml(const char* tag, const LedgerEntry& e) {
        out_.raw("<").raw(tag).raw(">\r\n");
        out_.el("LEDGERNAME", e.ledger, "String");
        out_.el("ISDEEMEDPOSITIVE", yes_no(e.amount > 0), "Logical");
        out_.el("AMOUNT", tally_amount(e.amount), "Amount");
        bills_xml(e.bills);
        costs_xml(e.costs);
        out_.raw("</").raw(tag).raw(">\r\n");
    }
    void inventory_xml(const char* tag, const Company& c, const InventoryEntry& i) {
        int dec = unit_decimals(c, i.unit);
        // One quantity serves as both actual and billed, in the entry and again in its batch, so
        // the simulator cannot show the two as different.
        std::string q = qty_text(i.qty, dec, i.unit);
        out_.raw("<").raw(tag).raw(">\r\n");
        out_.el("STOCKITEMNAME", i.item, "String");
        out_.el("ISDEEMEDPOSITIVE", yes_no(i.deemed_positive), "Logical");
        out_.el("RATE", rate_text(i.rate, i.unit), "Rate");
        out_.el("AMOUNT", tally_amount(i.amount), "Amount");
        out_.el("ACTUALQTY", q, "Quantity");
        out_.el("BILLEDQTY", q, "Quantity");
        if (!i.godown.empty()) {
            out_.raw("<BATCHALLOCATIONS.LIST>\r\n");
            out_.el("GODOWNNAME", i.godown, "String");
            out_.el("BATCHNAME", "Primary Batch", "String");
            out_.el("AMOUNT", tally_amount(i.amount), "Amount");
            out_.el("ACTUALQTY", q, "Quantity");
            out_.el("BILLEDQTY", q, "Quantity");
            out_.raw("</BATCHALLOCATIONS.LIST>\r\n");
        }
        for (const auto& a : i.accounting) entry_xml("ACCOUNTINGALLOCATIONS.LIST", a);
        out_.raw("</").raw(tag).raw(">\r\n");
    }

    // Writes one voucher for both the collection export and the Day Book. `f` chooses the built-in
    // values, and `udfs` brings in all user-defined fields, which otherwise appear just when
    // fetched by name. The element order is fixed here and does not follow the order of the fetch
    // list.
    void voucher_xml(const Company& c, const Voucher& v, const Fetch& f, const std::string& tag, bool udfs) {
        // Collected before the start tag is written, because that tag declares the UDF namespace
        // just when at least one such field follows.
        std::vector<const std::pair<std::string, std::string>*> shown;
        for (const auto& u : v.udfs)
            if (udfs || f.want(util::ascii_lower(u.first))) shown.push_back(&u);
        out_.raw("<").raw(tag).raw(" REMOTEID=\"").escaped(v.guid).raw("\" VCHTYPE=\"").escaped(v.vtype);
        out_.raw("\" ACTION=\"Create\"");
        if (!shown.empty()) out_.raw(" xmlns:UDF=\"TallyUDF\"");
        out_.raw(">\r\n");
        if (f.want("date")) out_.el("DATE", tally_date(v.date), "Date");
        if (f.want("guid")) out_.el("GUID", v.guid, "String");
        if (f.want("narration")) out_.el("NARRATION", v.narration, "String");
        if (f.want("vouchertypename")) out_.el("VOUCHERTYPENAME", v.vtype, "String");
        if (f.want("reference")) out_.el("REFERENCE", v.reference, "String");
        if (f.want("vouchernumber")) out_.el("VOUCHERNUMBER", v.vno, "String");
        if (f.want("partyledgername")) out_.el("PARTYLEDGERNAME", v.party, "String");
        if (f.want("iscancelled")) out_.el("ISCANCELLED", yes_no(v.cancelled), "Logical");
        if (f.want("isoptional")) out_.el("ISOPTIONAL", yes_no(v.optional), "Logical");
        if (f.want("isinvoice")) out_.el("ISINVOICE", yes_no(v.is_invoice), "Logical");
        if (f.want("enteredby")) out_.el("ENTEREDBY", v.entered_by, "String");
        if (f.want("alteredby")) out_.el("ALTEREDBY", v.altered_by, "String");
        if (f.want("masterid")) out_.el("MASTERID", ' ' + std::to_string(v.master_id), "Number");
        if (f.want("alterid")) out_.el("ALTERID", ' ' + std::to_string(v.alter_id), "Number");
        // Counts up within one voucher and starts again for the next: two shown fields get 30 and
        // 31. The same field can thus have another INDEX in a voucher that shows different fields.
        int index = 30;
        for (const auto* u : shown) {
            const std::string& name = u->first;
            const std::string& value = u->second;
            // The upper-case name goes into the tags unescaped, so it has to be usable as an XML
            // name. DESC keeps the original spelling, between backquotes.
            std::string up = util::upper(name);
            out_.raw("<UDF:").raw(up).raw(".LIST DESC=\"`").escaped(name).raw("`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"");
            out_.raw(std::to_string(index++)).raw("\">\r\n<UDF:").raw(up).raw(" DESC=\"`").escaped(name).raw("`\">");
            out_.escaped(value).raw("</UDF:").raw(up).raw(">\r\n</UDF:").raw(up).raw(".LIST>\r\n");
        }
        if (f.want("allledgerentries"))
            for (const auto& e : v.ledger_entries) entry_xml("ALLLEDGERENTRIES.LIST", e);
        // Looks in `names` and not through want(), so that fetching "*" gives the entries once, as
        // ALLLEDGERENTRIES. Using want() here would write every entry twice. The inventory lists
        // below follow the same rule.
        if (f.names.count("ledgerentries"))
            for (const auto& e : v.ledger_entries) entry_xml("LEDGERENTRIES.LIST", e);
        if (f.want("allinventoryentries"))
            for (const auto& i : v.inventory) inventory_xml("ALLINVENTORYENTRIES.LIST", c, i);
        if (f.names.count("inventoryentries"))
            for (const auto& i : v.inventory) inventory_xml("INVENTORYENTRIES.LIST", c, i);
        close(tag);
    }

    void vouchers_el(const Company& c, const Fetch& f, const std::vector<tdl::Formula>& filters, const std::string& tag) {
        // The skew is set to none whatever the behaviour says, so collection exports keep telling
        // the truth about the books while a report may be skewed.
        VoucherCtx ctx{&c, FastSkew::None};
        auto vs = vouchers_passing(c, filters, ctx);
        // Room for about 3200 bytes a voucher, so that the text seldom has to be moved while it
        // grows: 1000 vouchers reserve 3204096 bytes.
        out_.s.reserve(vs.size() * 3200 + 4096);
        bool udfs = f.all;
        for (const Voucher* v : vs) voucher_xml(c, *v, f, tag, udfs);
    }

    // ------------------------------------------------- report export

    std::string report(const std::string& id) {
        // A report defined in the request comes before the built-in Day Book, even under the same
        // name. The walk goes from the report to its forms, from those to their top parts, and
        // render_part does the rest. All top parts start at depth 0 and share one root object.
        const Node* rep = tdl_def("REPORT", id);
        if (!rep) {
            if (util::iequals(id, "Day Book")) return day_book();
            throw Refusal{"Could not find Report '" + id + "'"};
        }
        const Company& c = *company();
        VoucherCtx ctx{&c, b_.fast_skew};
        RootObj root(*this, c, ctx);
        out_.raw("<ENVELOPE>\r\n");
        for (const Node* forms : rep->children("FORMS"))
            for (const auto& fname : comma_list(forms->text)) {
                const Node* form = tdl_def("FORM", fname);
                if (!form) throw Refusal{"Could not find Form '" + fname + "'"};
                for (const char* tag : {"TOPPARTS", "PARTS"})
                    for (const Node* parts : form->children(tag))
                        for (const auto& pname : comma_list(parts->text)) part(pname, root, c, ctx, 0);
            }
        out_.raw("</ENVELOPE>\r\n");
        return std::move(out_.s);
    }

    // The report itself: no methods of its own; the collections it sees are
    // the request's.
    struct RootObj : Obj {
        RootObj(Answerer& a, const Company& c, const VoucherCtx& ctx) : answerer(a), company(c), ctx(ctx) {}
        Val get(const std::string&) const override { return Val::str(""); }
        // Lets a formula ask how many objects one of the request's collections holds. root_count
        // applies the same filters, period and skew as the listing, so the count agrees with the
        // rows a part would print.
        std::size_t count(const std::string& name) const override {
            const Node* coll = answerer.tdl_def("COLLECTION", name);
            if (!coll) throw Refusal{"Could not find Collection '" + name + "'"};
            return answerer.root_count(*coll, company, ctx);
        }
        Answerer& answerer;
        const Company& company;
        const VoucherCtx& ctx;
    };

    // The report's parts, lines and fields, looked up and compiled once, so
    // that rendering a row costs only the evaluation of its formulas.
    struct FieldDef {
        std::string tag;
        // Default-constructed when the field has no SET.
        tdl::Formula formula;
    };
    struct CPart;
    struct CLine {
        std::vector<FieldDef> fields;
        // Borrowed pointers: parts_ and lines_ own what is compiled, and nothing is removed from
        // them while the request is answered.
        std::vector<CPart*> explodes;
    };
    struct CPart {
        std::vector<std::pair<CLine*, bool>> lines;  // (line, repeated over the collection)
        std::string coll;                           // lower case
        // When this is null the name in `coll` is looked up as a sub-collection of the object
        // being rendered.
        const Node* root_coll = nullptr;            // the request's own collection
    };
    std::map<std::string, std::unique_ptr<CPart>> parts_;
    std::map<std::string, std::unique_ptr<CLine>> lines_;

    CLine* compile_line(const std::string& name, int depth) {
        std::string key = util::ascii_lower(name);
        if (auto it = lines_.find(key); it != lines_.end()) return it->second.get();
        const Node* line = tdl_def("LINE", name);
        if (!line) throw Refusal{"Could not find Line '" + name + "'"};
        // Stored before its fields and parts are compiled. A line whose parts lead back to it then
        // finds this entry and compilation ends; the loop itself is stopped by the depth check
        // when rendering.
        CLine* l = (lines_[key] = std::make_unique<CLine>()).get();
        for (const Node* fs : line->children("FIELDS"))
            for (const auto& fname : comma_list(fs->text)) {
                const Node* fd = tdl_def("FIELD", fname);
                if (!fd) throw Refusal{"Could not find Field '" + fname + "'"};
                std::string set = fd->child_text("SET");
                l->fields.push_back({fd->child_text("XMLTAG"), set.empty() ? tdl::Formula() : tdl::Formula(set)});
            }
        for (const Node* ex : line->children("EXPLODE")) {
            // EXPLODE may read "Part : condition". Just the name before the colon is used and the
            // condition is not evaluated, so the part is rendered every time.
            std::string pname = util::trim(ex->text);
            size_t colon = pname.find(':');
            if (colon != std::string::npos) pname = util::trim(pname.substr(0, colon));
            l->explodes.push_back(compile_part(pname, depth + 1));
        }
        return l;
    }

    CPart* compile_part(const std::string& name, int depth) {
        // Counts steps of EXPLODE, starting from 0 at a top part, so a chain of 21 nested parts
        // still compiles and the next one is refused.
        if (depth > 20) throw Refusal{"Report parts nest too deep"};
        std::string key = util::ascii_lower(name);
        if (auto it = parts_.find(key); it != parts_.end()) return it->second.get();
        const Node* p = tdl_def("PART", name);
        if (!p) throw Refusal{"Could not find Part '" + name + "'"};
        CPart* cp = (parts_[key] = std::make_unique<CPart>()).get();
        std::string repeat = p->child_text("REPEAT");
        std::string rep_line;
        // REPEAT has the form "Line : Collection": "VchLine : AllVouchers" repeats VchLine once
        // for each object of AllVouchers.
        if (!repeat.empty()) {
            size_t colon = repeat.find(':');
            if (colon == std::string::npos) throw Refusal{"Bad REPEAT '" + repeat + "'"};
            rep_line = util::trim(repeat.substr(0, colon));
            std::string coll = util::trim(repeat.substr(colon + 1));
            cp->coll = util::ascii_lower(coll);
            // A collection defined in the request takes precedence over a sub-collection of the
            // same name on the current object.
            cp->root_coll = tdl_def("COLLECTION", coll);
        }
        // Just the line that REPEAT names is repeated; the part's other lines are printed once, in
        // their places. A REPEAT line that is not also in LINES has no effect.
        for (const Node* ls : p->children("LINES"))
            for (const auto& lname : comma_list(ls->text))
                cp->lines.emplace_back(compile_line(lname, depth), !rep_line.empty() && util::iequals(lname, rep_line));
        return cp;
    }

    // How many vouchers one of the request's own collections holds, as the
    // report would list them (a skewed report counts what it lists).
    std::size_t root_count(const Node& coll, const Company& c, const VoucherCtx& ctx) {
        // For a summary collection the count is the number of groups, not of vouchers.
        if (!coll.child_text("SOURCECOLLECTION").empty()) return summary(coll, c, ctx).size();
        voucher_type(coll);
        auto filters = filters_of(coll);
        if (ctx.skew == FastSkew::MissingVoucher) {
            std::size_t n = 0;
            // The skew drops the last voucher of the period before filtering, exactly as
            // root_objects does. If the two differed, a report's count would disagree with its own
            // rows.
            auto vs = vouchers_in_period(c);
            if (!vs.empty()) vs.pop_back();
            for (const Voucher* v : vs)
                if (pass(filters, VoucherObj(*v, ctx))) ++n;
            return n;
        }
        std::size_t n = 0;
        each_passing(c, filters, ctx, [&](const Voucher&) { ++n; });
        return n;
    }

    // A check and nothing more: it throws unless the collection is of vouchers, the one source
    // type that reports handle here.
    static void voucher_type(const Node& coll) {
        std::string type = util::ascii_lower(coll.child_text("TYPE"));
        if (type != "voucher") throw Refusal{"Unknown Type '" + coll.child_text("TYPE") + "'"};
    }

    // Objects of a report collection: the request's own collection at the top,
    // a sub-collection of the current object below it.
    std::vector<std::unique_ptr<Obj>> objects(const CPart& p, const Obj& cur, const Company& c, const VoucherCtx& ctx) {
        if (!p.root_coll) return cur.sub(p.coll);
        auto out = root_objects(*p.root_coll, c, ctx);
        // Makes room for about 1200 bytes an object when the buffer is smaller than that; 1000
        // objects ask for 1204096 bytes.
        if (out_.s.capacity() < out.size() * 1200) out_.s.reserve(out.size() * 1200 + 4096);
        return out;
    }

    // A summary collection: the objects of its source collection grouped by
    // the values of its BY methods, one object per group in the order of
    // those values, each carrying them and its AGGRCOMPUTE sums. Only sums
    // are asked of it here; Tally's other kinds of aggregate are refused.
    struct GroupObj : Obj {
        std::map<std::string, Val> methods;  // lower case
        Val get(const std::string& m) const override {
            auto it = methods.find(m);
            return it == methods.end() ? Val::str("") : it->second;
        }
    };
    // Serves for both the BY keys and the sums: the name under which the group shows the value, in
    // lower case, and the formula worked out on each source object.
    struct Aggregate {
        std::string method;
        tdl::Formula formula;
    };
    static std::pair<std::string, std::string> method_and_formula(const std::string& spec, const char* what) {
        // Splits at the first colon alone, so the formula may contain more. "Total : Sum :
        // $Amount" gives "total" and "Sum : $Amount", and a second call on that rest gives "sum"
        // and "$Amount".
        const size_t colon = spec.find(':');
        if (colon == std::string::npos) throw Refusal{"Bad " + std::string(what) + " '" + spec + "'"};
        return {util::ascii_lower(util::trim(spec.substr(0, colon))), util::trim(spec.substr(colon + 1))};
    }
    std::vector<std::unique_ptr<Obj>> summary(const Node& coll, const Company& c, const VoucherCtx& ctx) {
        const std::string source = coll.child_text("SOURCECOLLECTION");
        const Node* from = tdl_def("COLLECTION", util::trim(source));
        if (!from) throw Refusal{"Could not find Collection '" + source + "'"};
        // The source must be a plain voucher collection, which keeps two summaries from naming
        // each other without end.
        if (!from->child_text("SOURCECOLLECTION").empty()) throw Refusal{"Summary collections nest too deep"};
        std::vector<Aggregate> keys, sums;
        for (const Node* by : coll.children("BY")) {
            auto [method, formula] = method_and_formula(by->text, "BY");
            keys.push_back({method, tdl::Formula(formula)});
        }
        for (const Node* ag : coll.children("AGGRCOMPUTE")) {
            auto [method, rest] = method_and_formula(ag->text, "AGGRCOMPUTE");
            auto [kind, formula] = method_and_formula(rest, "AGGRCOMPUTE");
            if (kind != "sum") throw Refusal{"Unknown aggregate '" + kind + "'"};
            sums.push_back({method, tdl::Formula(formula)});
        }
        if (keys.empty()) throw Refusal{"A summary collection needs BY"};
        // Keyed by the BY values' texts, which for dates (ISO inside) also
        // puts the groups in their order.
        std::map<std::string, std::unique_ptr<GroupObj>> groups;
        std::vector<Val> values(keys.size());
        std::string key;
        // The vouchers come in no set order. That does no harm, because the groups are ordered by
        // key and each voucher is added to its group's sums.
        each_root_object(*from, c, ctx, [&](const Obj& o) {
            key.clear();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                values[i] = keys[i].formula.eval(o);
                key += values[i].kind == Val::Date ? values[i].s : values[i].text();
                // A separator after each value keeps different combinations apart: without it "ab"
                // with "c" and "a" with "bc" would fall into one group.
                key += '\x1f';
            }
            auto& g = groups[key];
            // The first object of a group supplies its BY values, and each sum starts at zero
            // before that same object is added below.
            if (!g) {
                g = std::make_unique<GroupObj>();
                for (std::size_t i = 0; i < keys.size(); ++i) g->methods[keys[i].method] = values[i];
                for (const auto& sum : sums) g->methods[sum.method] = Val::number(0);
            }
            for (const auto& sum : sums) {
                Val& total = g->methods[sum.method];
                const Val add = sum.formula.eval(o);
                // Adds the numeric values and ignores any unit text. The total keeps the larger
                // number of decimals seen, so adding a whole number to one with two decimals still
                // shows two.
                total = Val::number(total.n + add.n, std::max(total.dec, add.dec));
            }
        });
        std::vector<std::unique_ptr<Obj>> out;
        for (auto& [k, g] : groups) out.push_back(std::move(g));
        return out;
    }

    std::vector<std::unique_ptr<Obj>> root_objects(const Node& coll, const Company& c, const VoucherCtx& ctx) {
        if (!coll.child_text("SOURCECOLLECTION").empty()) return summary(coll, c, ctx);
        std::vector<std::unique_ptr<Obj>> out;
        // Builds the rows for a repeated line, in listing order. The objects refer to the vouchers
        // and to `ctx`, which report() keeps alive until the output is finished.
        voucher_type(coll);
        auto filters = filters_of(coll);
        if (ctx.skew == FastSkew::MissingVoucher) {
            // The last voucher of the period goes missing whether or not the filters pass it.
            auto vs = vouchers_in_period(c);
            if (!vs.empty()) vs.pop_back();
            for (const Voucher* v : vs) {
                auto o = std::make_unique<VoucherObj>(*v, ctx);
                if (pass(filters, *o)) out.push_back(std::move(o));
            }
        } else {
            for (const Voucher* v : vouchers_passing(c, filters, ctx)) out.push_back(std::make_unique<VoucherObj>(*v, ctx));
        }
        return out;
    }

    // The vouchers of one of the request's own voucher collections, each seen
    // once as the report would list them, in no promised order.
    template <typename Take>
    void each_root_object(const Node& coll, const Company& c, const VoucherCtx& ctx, Take&& take) {
        voucher_type(coll);
        auto filters = filters_of(coll);
        // Finding the voucher to leave out needs the listing order, so the skewed case goes
        // through the full object list. Otherwise the books are read once, without sorting.
        if (ctx.skew == FastSkew::MissingVoucher) {
            for (const auto& o : root_objects(coll, c, ctx)) take(*o);
            return;
        }
        // The object exists just for the duration of the call, so `take` must copy what it wants
        // to keep.
        each_passing(c, filters, ctx, [&](const Voucher& v) { take(VoucherObj(v, ctx)); });
    }

    void part(const std::string& name, const Obj& cur, const Company& c, const VoucherCtx& ctx, int depth) {
        render_part(*compile_part(name, depth), cur, c, ctx, depth);
    }

    void render_part(const CPart& p, const Obj& cur, const Company& c, const VoucherCtx& ctx, int depth) {
        // A report whose parts explode each other would never end.
        if (depth > 20) throw Refusal{"Report parts nest too deep"};
        // Prints the lines in the order of the part. Objects of the repeated line are made afresh
        // on each visit and freed after the loop, while the compiled part is reused.
        for (const auto& [line, repeated] : p.lines) {
            if (repeated) {
                for (const auto& o : objects(p, cur, c, ctx)) render_line(*line, *o, c, ctx, depth);
            } else {
                render_line(*line, cur, c, ctx, depth);
            }
        }
    }

    void render_line(const CLine& line, const Obj& o, const Company& c, const VoucherCtx& ctx, int depth) {
        // Fields are written flat, one element each, and the exploded parts follow after them as
        // siblings, evaluated on the same object. Nothing in the output marks where a row ends, so
        // a reader has to go by the tags.
        for (const auto& f : line.fields) {
            // A field without an XMLTAG is skipped before its formula is evaluated, so an error in
            // that formula would not show.
            if (f.tag.empty()) continue;
            out_.raw("<").raw(f.tag).raw(">");
            out_.escaped(f.formula.eval(o).text());
            out_.raw("</").raw(f.tag).raw(">\r\n");
        }
        for (const CPart* p : line.explodes) render_part(*p, o, c, ctx, depth + 1);
    }

    // --------------------------------------------------------- Day Book

    std::string day_book() {
        const Company& c = *company();
        // Everything is exported here without a fetch list. As fetch_of is not involved, the
        // methods the behaviour refuses are not refused in the Day Book.
        Fetch all;
        all.all = true;
        out_.raw("<ENVELOPE>\r\n <HEADER>\r\n  <TALLYREQUEST>Import Data</TALLYREQUEST>\r\n </HEADER>\r\n <BODY>\r\n"
                 "  <IMPORTDATA>\r\n   <REQUESTDESC>\r\n    <REPORTNAME>Vouchers</REPORTNAME>\r\n    <STATICVARIABLES>\r\n"
                 "     <SVCURRENTCOMPANY>");
        out_.escaped(c.name);
        out_.raw("</SVCURRENTCOMPANY>\r\n    </STATICVARIABLES>\r\n   </REQUESTDESC>\r\n   <REQUESTDATA>\r\n");
        for (const Voucher* v : vouchers_in_period(c)) {
            out_.raw("<TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n");
            voucher_xml(c, *v, all, "VOUCHER", true);
            out_.raw("</TALLYMESSAGE>\r\n");
        }
        out_.raw("   </REQUESTDATA>\r\n  </IMPORTDATA>\r\n </BODY>\r\n</ENVELOPE>\r\n");
        return std::move(out_.s);
    }
};

}  // namespace

// Builds a list of (hash, position) pairs sorted by hash. The positions refer to c.vouchers as it
// is now, so the index is good just as long as that list does not change.
GuidIndex::GuidIndex(const Company& c) {
    by_hash.reserve(c.vouchers.size());
    for (std::size_t i = 0; i < c.vouchers.size(); ++i) {
        // Plain ASCII folds to its lower case, hashed as it is read.
        const std::string& g = c.vouchers[i].guid;
        // The start value, the multiplier and the folding must match hash() applied to folded
        // text; otherwise candidates() would miss vouchers that are there.
        std::uint64_t h = 1469598103934665603ull;
        bool plain = true;
        for (unsigned char ch : g) {
            // A zero byte or a byte outside ASCII ends the quick way. The partial hash is then
            // discarded and the whole GUID goes through fold_text.
            if (ch == 0 || ch >= 0x80) {
                plain = false;
                break;
            }
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
            h = (h ^ ch) * 1099511628211ull;
        }
        if (!plain) h = hash(tdl::Formula::fold_text(g));
        by_hash.emplace_back(h, i);
    }
    // candidates() searches by halving and needs this order. Pairs with the same hash end up in
    // book order.
    std::sort(by_hash.begin(), by_hash.end());
}

// Expects text that is already folded; "AB" and "ab" would give different hashes.
std::uint64_t GuidIndex::hash(std::string_view folded) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : folded) h = (h ^ ch) * 1099511628211ull;
    return h;
}

// Appends to `out` without clearing it, so one list can gather the matches of several GUIDs. The
// result may include vouchers whose GUID merely has the same hash, and the caller has to check
// them.
void GuidIndex::candidates(std::string_view folded, std::vector<std::size_t>& out) const {
    const std::uint64_t h = hash(folded);
    // Position 0 is the smallest possible, so the search lands on the first pair with this hash,
    // if there is one.
    auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::pair<std::uint64_t, std::size_t>{h, 0});
    for (; it != by_hash.end() && it->first == h; ++it) out.push_back(it->second);
}

// Sums over all vouchers regardless of date. last_date is what lets callers decide whether these
// sums also hold for a period end: they do when no voucher is dated after it.
AllClosings::AllClosings(const Company& c) : closings(ledger_closings(c)), stock(stock_closings(c)) {
    for (const auto& v : c.vouchers)
        if (v.date > last_date) last_date = v.date;
}

// The caller must hold mu_. A new generation number drops what was kept for every company, not
// just this one. Entries go by the company's address, so it must stay in place for as long as the
// number stays the same.
AnswerMemo::Kept& AnswerMemo::kept(const Company& c, std::uint64_t gen) {
    if (gen != gen_) {
        by_company_.clear();
        gen_ = gen;
    }
    return by_company_[&c];
}

// Built at first use and under the lock, so requests that arrive together wait for one index
// instead of each making their own. The shared pointer keeps the index alive for its user even if
// a new generation clears the memo meanwhile.
std::shared_ptr<const GuidIndex> AnswerMemo::guid_index(const Company& c, std::uint64_t gen) {
    std::lock_guard<std::mutex> lk(mu_);
    Kept& k = kept(c, gen);
    if (!k.guids) k.guids = std::make_shared<const GuidIndex>(c);
    return k.guids;
}

std::shared_ptr<const AllClosings> AnswerMemo::all_closings(const Company& c, std::uint64_t gen) {
    std::lock_guard<std::mutex> lk(mu_);
    Kept& k = kept(c, gen);
    // Made while the lock is held, like the GUID index; the object is const, so several answers
    // can read it at once without locking.
    if (!k.closings) k.closings = std::make_shared<const AllClosings>(c);
    return k.closings;
}

// Does the costly work ahead of the first request, for all companies, loaded or not. It helps just
// those answers that are made from this same Books object with the same number, because entries
// are kept by address.
void AnswerMemo::prepare(const Books& books, std::uint64_t gen) {
    for (const auto& c : books.companies) {
        guid_index(c, gen);
        all_closings(c, gen);
    }
}

std::string render_answer(const Books& books, const Behaviour& b, const std::string& request, bool* hang,
                          AnswerMemo* memo, std::uint64_t books_gen) {
    // Cleared first, so after the call it is true just when the period was longer than the
    // behaviour allows and the returned text is empty.
    if (hang) *hang = false;
    // A new Answerer for each request, as its state is not reset between runs. `books_gen` has to
    // change whenever the books do, or the memo would answer from old sums and positions.
    Answerer a(books, b, memo, books_gen);
    return a.run(request, hang);
}

std::string line_error_answer(const std::string& message) { return Answerer::line_error(message); }

}  // namespace zandrel::fakes
