// The simulator's Import Data: ledgers and accounting vouchers go into the
// books as Tally takes them (the next sync reads them back), what the books
// cannot take is refused with a LINEERROR, and the reply carries Tally's
// counters and LASTVCHID.
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "fakes/tally_sim.hpp"
#include "fakes/tally_text.hpp"
#include "fakes/xml_tree.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

namespace zandrel::fakes {

namespace {

using xml::Node;

// What one import request adds up to. The ids stay 0 in the reply when no ledger or voucher was
// created.
struct Counts {
    int created = 0, altered = 0, ignored = 0, errors = 0;
    std::int64_t last_vch_id = 0, last_mid = 0;
    std::vector<std::string> line_errors;
};

// Messages are escaped because they quote names out of the request: an unknown ledger "A & B"
// would otherwise break the reply's XML.
std::string reply_text(const Counts& c) {
    std::string s = "<RESPONSE>\r\n";
    for (const auto& e : c.line_errors) s += " <LINEERROR>" + util::escape_markup(e) + "</LINEERROR>\r\n";
    s += " <CREATED>" + std::to_string(c.created) + "</CREATED>\r\n";
    s += " <ALTERED>" + std::to_string(c.altered) + "</ALTERED>\r\n";
    s += " <DELETED>0</DELETED>\r\n";
    s += " <LASTVCHID>" + std::to_string(c.last_vch_id) + "</LASTVCHID>\r\n";
    s += " <LASTMID>" + std::to_string(c.last_mid) + "</LASTMID>\r\n";
    s += " <COMBINED>0</COMBINED>\r\n";
    s += " <IGNORED>" + std::to_string(c.ignored) + "</IGNORED>\r\n";
    s += " <ERRORS>" + std::to_string(c.errors) + "</ERRORS>\r\n";
    s += " <CANCELLED>0</CANCELLED>\r\n";
    s += " <EXCEPTIONS>0</EXCEPTIONS>\r\n";
    s += "</RESPONSE>\r\n";
    return s;
}

// Thrown for one object that the books cannot take and caught in apply_import, so the objects
// after it are still tried. Both import functions throw it only before they draw an id or touch
// the books, so a refused object leaves no trace there.
struct Refused {
    std::string message;
};

// An amount of Tally's XML (a debit negative) in paise, debit positive.
Paise amount_of(const std::string& text) {
    std::string t = util::trim(text);
    // A missing or empty element counts as zero, so optional amounts such as OPENINGBALANCE need
    // no test of their own.
    if (t.empty()) return 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // Text after the number is refused as well as no number at all, and so are "inf" and "nan",
    // which strtod would accept.
    if (end == t.c_str() || *end || !std::isfinite(v)) throw Refused{"Invalid amount '" + t + "'"};
    // "-250.50" is a debit in the XML and comes out as 25050; "250.50" is a credit and comes out
    // as -25050.
    return -to_paise(v);
}

// Turns the sign into a suffix, for the message about unequal totals; zero reads as Dr.
std::string amount_words(Paise p) {
    return paise_text(p < 0 ? -p : p) + (p < 0 ? " Cr" : " Dr");
}

// Returns null when no group matches. The pointer leads into c.groups and holds only as long as
// that vector is not changed.
const Group* find_group(const Company& c, const std::string& name) {
    for (const auto& g : c.groups)
        if (util::iequals(g.name, name)) return &g;
    return nullptr;
}

// Names match whatever their case. The pointer leads into c.ledgers, which may move when a ledger
// is added, so callers take the name from it at once.
const Ledger* find_ledger_nocase(const Company& c, const std::string& name) {
    for (const auto& l : c.ledgers)
        if (util::iequals(l.name, name)) return &l;
    return nullptr;
}

// Checks and reads everything first, then draws the ids, and only then adds the ledger to the
// record and the books. Vouchers later in the same request can therefore post to it.
void import_ledger(Company& c, const Node& n, Counts& k, ImportRecord& rec) {
    std::string name = util::trim(n.attr("NAME"));
    if (name.empty())
        if (const Node* nl = n.child("NAME.LIST")) name = nl->child_text("NAME");
    if (name.empty()) throw Refused{"Ledger name is missing"};
    // "CASH" is refused when "Cash" exists, and the message quotes the spelling in the books.
    if (const Ledger* old = find_ledger_nocase(c, name)) throw Refused{"Ledger '" + old->name + "' already exists"};
    std::string parent = n.child_text("PARENT");
    const Group* g = find_group(c, parent);
    if (!g) throw Refused{"Group '" + parent + "' does not exist"};
    Ledger l;
    l.name = name;
    // The group's own spelling is stored, not the one in the request, so a parent sent as "sundry
    // debtors" does not bring a second spelling into the books.
    l.parent = g->name;
    l.opening = amount_of(n.child_text("OPENINGBALANCE"));
    l.is_billwise = util::ascii_lower(n.child_text("ISBILLWISEON")) == "yes";
    l.mobile = n.child_text("LEDGERMOBILE");
    l.email = n.child_text("EMAIL");
    l.gstin = n.child_text("PARTYGSTIN");
    l.reg_type = n.child_text("GSTREGISTRATIONTYPE");
    l.state = n.child_text("LEDSTATENAME");
    if (l.state.empty()) l.state = n.child_text("STATENAME");
    l.country = n.child_text("COUNTRYNAME");
    l.pincode = n.child_text("PINCODE");
    if (const Node* al = n.child("ADDRESS.LIST"))
        for (const Node* a : al->children("ADDRESS")) l.address.push_back(util::trim(a->text));
    // atoi stops at the first character that is no digit: "30 Days" gives 30, and an empty element
    // gives 0.
    l.credit_days = std::atoi(n.child_text("BILLCREDITPERIOD").c_str());
    // amount_of turns a plain "50000" into -5000000, so the sign is dropped here to keep the limit
    // positive in either notation.
    Paise limit = amount_of(n.child_text("CREDITLIMIT"));
    l.credit_limit = limit < 0 ? -limit : limit;
    // Ids are drawn after the last check that can throw, so a refused ledger uses up no number.
    l.master_id = c.next_master_id();
    l.alter_id = c.bump_master_alter_id();
    k.last_mid = l.master_id;
    // The record takes its copy before the ledger is moved into the books; the other way round it
    // would copy an emptied object.
    rec.ledgers.push_back(l);
    c.ledgers.push_back(std::move(l));
    ++k.created;
}

// Builds the whole voucher aside, resolving each ledger, item and type name to the spelling in the
// books, and adds up debits and credits on the way. Ids are drawn and the books changed only once
// the totals agree and the party is known.
void import_voucher(Company& c, const Node& n, Counts& k, ImportRecord& rec) {
    std::string vtype = util::trim(n.attr("VCHTYPE"));
    if (vtype.empty()) vtype = n.child_text("VOUCHERTYPENAME");
    const VoucherType* vt = nullptr;
    for (const auto& t : c.voucher_types)
        if (util::iequals(t.name, vtype)) vt = &t;
    if (!vt) throw Refused{"Voucher Type '" + vtype + "' does not exist"};
    std::string td = n.child_text("DATE");
    auto date = util::parse_yyyymmdd(td);
    if (!date) throw Refused{"Invalid date '" + td + "'"};
    std::string iso = util::to_iso(*date);
    // ISO dates have the year first and fixed widths, so comparing them as text compares them as
    // dates: "2024-03-31" sorts before "2024-04-01". Books without a beginning date take any date.
    if (!c.books_from.empty() && iso < c.books_from) throw Refused{"Voucher date is before the Books Beginning date"};

    Voucher v;
    v.date = iso;
    // Taken from the books' type, which lets the numbering below compare types exactly.
    v.vtype = vt->name;
    v.vno = n.child_text("VOUCHERNUMBER");
    v.reference = n.child_text("REFERENCE");
    v.narration = n.child_text("NARRATION");
    v.is_invoice = util::ascii_lower(n.child_text("ISINVOICE")) == "yes";
    std::string party = n.child_text("PARTYLEDGERNAME");
    std::vector<const Node*> entries = n.children("ALLLEDGERENTRIES.LIST");
    // Ledger lines may come under either tag, and both kinds are treated alike from here on.
    for (const Node* e : n.children("LEDGERENTRIES.LIST")) entries.push_back(e);
    // Tested before the item lines are read, so a voucher with items but no ledger line is refused
    // too.
    if (entries.empty()) throw Refused{"No entries in Voucher"};
    // dr gathers amounts of zero or more and cr the negative ones, so cr is itself negative and a
    // balanced voucher has dr + cr == 0.
    Paise dr = 0, cr = 0;
    for (const Node* e : entries) {
        std::string lname = e->child_text("LEDGERNAME");
        const Ledger* l = find_ledger_nocase(c, lname);
        if (!l) throw Refused{"Ledger '" + lname + "' does not exist!"};
        LedgerEntry le;
        le.ledger = l->name;
        le.amount = amount_of(e->child_text("AMOUNT"));
        // Bill allocations get the same change of sign as their entry but are not added to the
        // totals, since they only split an amount that the entry already counts.
        for (const Node* b : e->children("BILLALLOCATIONS.LIST")) {
            BillAllocation ba;
            ba.name = b->child_text("NAME");
            ba.type = b->child_text("BILLTYPE");
            ba.amount = amount_of(b->child_text("AMOUNT"));
            le.bills.push_back(std::move(ba));
        }
        (le.amount >= 0 ? dr : cr) += le.amount;
        v.ledger_entries.push_back(std::move(le));
    }
    // Item lines post to their sales or purchase ledger through their
    // accounting allocations, which count towards the voucher's totals.
    std::vector<const Node*> inventory = n.children("ALLINVENTORYENTRIES.LIST");
    for (const Node* e : n.children("INVENTORYENTRIES.LIST")) inventory.push_back(e);
    for (const Node* e : inventory) {
        std::string item = e->child_text("STOCKITEMNAME");
        const StockItem* si = c.find_item(item);
        if (!si) throw Refused{"Stock Item '" + item + "' does not exist!"};
        InventoryEntry ie;
        ie.item = si->name;
        ie.amount = amount_of(e->child_text("AMOUNT"));
        ie.deemed_positive = util::ascii_lower(e->child_text("ISDEEMEDPOSITIVE")) == "yes";
        std::string qty = util::trim(e->child_text("ACTUALQTY"));
        // "10 Nos" gives a quantity of 10 and, from the text after the first space, the unit
        // "Nos". Without a space the unit is left as it was made.
        ie.qty = std::atof(qty.c_str());
        if (auto sp = qty.find(' '); sp != std::string::npos) ie.unit = util::trim(qty.substr(sp + 1));
        // atof stops at the slash, so "250.00/Nos" gives 250.
        ie.rate = std::atof(e->child_text("RATE").c_str());
        if (const Node* b = e->child("BATCHALLOCATIONS.LIST")) ie.godown = b->child_text("GODOWNNAME");
        // A sale of 1000.00 plus 180.00 tax has a party entry of "-1180.00" (dr 118000), a tax
        // entry of "180.00" (cr -18000) and a sales allocation of "1000.00" here (cr now -118000).
        // Without the allocation the voucher would seem 1000.00 out.
        for (const Node* a : e->children("ACCOUNTINGALLOCATIONS.LIST")) {
            std::string lname = a->child_text("LEDGERNAME");
            const Ledger* l = find_ledger_nocase(c, lname);
            if (!l) throw Refused{"Ledger '" + lname + "' does not exist!"};
            LedgerEntry le;
            le.ledger = l->name;
            le.amount = amount_of(a->child_text("AMOUNT"));
            (le.amount >= 0 ? dr : cr) += le.amount;
            ie.accounting.push_back(std::move(le));
        }
        v.inventory.push_back(std::move(ie));
    }
    // There is no tolerance: with dr 118000 and cr -117900 the remaining 100 paise refuse the
    // voucher, and the message shows them as a Dr difference.
    if (dr + cr != 0)
        throw Refused{"Voucher totals do not match! Dr: " + amount_words(dr) + " Cr: " + amount_words(cr) +
                      " Diff: " + amount_words(dr + cr)};
    // A voucher may come without a party, but one that is named must be a ledger in the books.
    if (!party.empty()) {
        const Ledger* p = find_ledger_nocase(c, party);
        if (!p) throw Refused{"Ledger '" + party + "' does not exist!"};
        v.party = p->name;
    }
    // A voucher without a number gets one more than the count of its type: after four sales
    // vouchers the next is "5". A number that was sent is kept as it is.
    if (v.vno.empty()) {
        int count = 0;
        for (const auto& o : c.vouchers)
            if (o.vtype == v.vtype) ++count;
        v.vno = std::to_string(count + 1);
    }
    // The master id comes first because the guid is made from it.
    v.master_id = c.next_master_id();
    v.guid = c.guid_for(v.master_id);
    v.alter_id = c.bump_voucher_alter_id();
    k.last_vch_id = v.master_id;
    rec.vouchers.push_back(v);
    c.vouchers.push_back(std::move(v));
    ++k.created;
}

// An id the books have already handed out (the books were made with more
// objects than when the kept ones were taken) is replaced by the next one.
void fresh_ids(Company& c, std::int64_t& master_id, std::int64_t& alter_id) {
    // With last_master_id at 40, a kept id of 38 is replaced, while 45 stays and moves the counter
    // to 45, so that later ids follow it. The alteration id goes the same way, separately.
    if (master_id <= c.last_master_id) master_id = c.next_master_id();
    else c.last_master_id = master_id;
    if (alter_id <= c.last_alter_id) alter_id = ++c.last_alter_id;
    else c.last_alter_id = alter_id;
}

// Puts the kept objects of one company back into its books; `kept` ends up
// holding them as the books now do.
void put_back(Company& c, Company& kept) {
    // Collects the ledgers that really went back, so those the books now make themselves also drop
    // out of what is kept.
    std::vector<Ledger> ledgers;
    for (auto& l : kept.ledgers) {
        if (find_ledger_nocase(c, l.name)) continue;  // the books make it themselves now
        fresh_ids(c, l.master_id, l.alter_id);
        // Ledgers and vouchers have separate marks for their latest alteration. fresh_ids sets
        // neither, so each loop moves its own.
        c.alt_mst_id = l.alter_id;
        c.ledgers.push_back(l);
        ledgers.push_back(std::move(l));
    }
    for (auto& v : kept.vouchers) {
        const std::int64_t was = v.master_id;
        fresh_ids(c, v.master_id, v.alter_id);
        // The guid is made from the master id and must follow when that is replaced; otherwise the
        // voucher keeps the guid it was known by.
        if (v.master_id != was) v.guid = c.guid_for(v.master_id);
        c.alt_vch_id = v.alter_id;
        c.vouchers.push_back(v);
    }
    kept.ledgers = std::move(ledgers);
    kept.guid = c.guid;
}

// Finds the company's entry among the kept ones or adds one with just its name and guid. The
// reference holds until another company is added to `kept`.
Company& kept_company(Books& kept, const Company& c) {
    if (Company* k = kept.find(c.name)) return *k;
    Company k;
    k.name = c.name;
    k.guid = c.guid;
    kept.companies.push_back(std::move(k));
    return kept.companies.back();
}

}  // namespace

// Matches the element in any case, but only without blanks or attributes inside its tags.
bool is_import_request(const std::string& request) {
    // A cheap test before the whole request is parsed.
    auto at = util::ascii_lower(request).find("<tallyrequest>import data</tallyrequest>");
    return at != std::string::npos;
}

// Takes the objects one by one in the order sent, so a ledger must come before the vouchers that
// use it. A refusal adds a LINEERROR and undoes nothing taken before. The caller must hold the
// books exclusively.
std::string apply_import(Books& books, const std::string& request, ImportRecord& rec) {
    Counts k;
    auto root = xml::parse_xml(request);
    const Node* body = root ? root->child("BODY") : nullptr;
    const Node* imp = body ? body->child("IMPORTDATA") : nullptr;
    // Text that cannot be parsed ends up here too, as each step from a null node gives null again.
    if (!imp) {
        k.errors = 1;
        k.line_errors.push_back("Unknown Request, cannot be processed");
        rec.errors = 1;
        return rec.reply = reply_text(k);
    }
    const Node* desc = imp->child("REQUESTDESC");
    const Node* sv = desc ? desc->child("STATICVARIABLES") : nullptr;
    rec.company = sv ? sv->child_text("SVCURRENTCOMPANY") : std::string();
    // Without a company name the first loaded company takes the import; with none loaded, c stays
    // null and the reply says so.
    Company* c = rec.company.empty() ? (books.loaded().empty() ? nullptr : books.find(books.loaded().front()->name))
                                     : books.find(rec.company);
    const Node* data = imp->child("REQUESTDATA");
    if (!c) {
        k.errors = 1;
        k.line_errors.push_back("Could not set 'SVCurrentCompany' to '" + rec.company + "'");
    } else if (data) {
        // The name as the books have it, by which keep() finds the company again; rec.company
        // stays as the request gave it.
        rec.taken_by = c->name;
        for (const Node* msg : data->children("TALLYMESSAGE")) {
            for (const auto& obj : msg->kids) {
                std::string tag = util::ascii_lower(obj->tag);
                try {
                    if (tag == "ledger") import_ledger(*c, *obj, k, rec);
                    else if (tag == "voucher") import_voucher(*c, *obj, k, rec);
                    else ++k.ignored;
                } catch (const Refused& r) {
                    ++k.errors;
                    k.line_errors.push_back(r.message);
                }
            }
        }
    }
    rec.created = k.created;
    rec.errors = k.errors;
    return rec.reply = reply_text(k);
}

// Only ImportMode::Normal touches the books, but each mode leaves a record, so a test can see
// requests that were refused or left hanging. `hang` is written without a test and must not be
// null.
std::string TallySimulator::import_answer(const Behaviour& b, const std::string& request, bool* hang) {
    ImportRecord rec;
    rec.request = request;
    switch (b.import_mode) {
        case ImportMode::Hang:
            *hang = true;
            break;
        case ImportMode::Refuse: {
            Counts k;
            k.errors = 1;
            k.line_errors.push_back(b.import_error);
            rec.errors = 1;
            rec.reply = reply_text(k);
            break;
        }
        case ImportMode::Useless:
            rec.reply = "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
                        " <BODY>\r\n  <DATA>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
            break;
        case ImportMode::Normal: {
            // Exclusive, since the import writes to the books and keep() to kept_, which has no
            // lock of its own here.
            std::unique_lock<std::shared_mutex> lk(books_mu_);
            ++books_gen_;
            apply_import(books_, request, rec);
            keep(rec);
            break;
        }
    }
    // The books' lock ended with its case, so the two mutexes are not held together.
    std::lock_guard<std::mutex> lk(mu_);
    imports_.push_back(rec);
    return rec.reply;
}

void TallySimulator::keep_imports(const std::filesystem::path& file) {
    std::error_code ec;
    // A file that does not exist yet starts an empty collection. Loading comes before the lock, so
    // requests are not held up by the disk.
    Books kept = std::filesystem::exists(file, ec) ? Books::load(file) : Books{};
    std::unique_lock<std::shared_mutex> lk(books_mu_);
    ++books_gen_;
    // Kept companies that the books lack are passed over but stay in kept_, so the next save
    // writes them out again.
    for (auto& k : kept.companies)
        if (Company* c = books_.find(k.name)) put_back(*c, k);
    kept_ = std::move(kept);
    keep_file_ = file;
}

void TallySimulator::keep(const ImportRecord& rec) {
    // Nothing is written unless keep_imports has named a file and the request created something.
    // The caller holds books_mu_ exclusively.
    if (keep_file_.empty() || (rec.ledgers.empty() && rec.vouchers.empty())) return;
    const Company* c = books_.find(rec.taken_by);
    if (!c) return;
    Company& k = kept_company(kept_, *c);
    k.ledgers.insert(k.ledgers.end(), rec.ledgers.begin(), rec.ledgers.end());
    k.vouchers.insert(k.vouchers.end(), rec.vouchers.begin(), rec.vouchers.end());
    try {
        kept_.save(keep_file_);
    } catch (const std::exception& e) {
        // Tally has taken the import all the same: only its keeping is lost.
        std::cerr << "tally_sim: cannot keep the imports in " << keep_file_.string() << ": " << e.what() << std::endl;
    }
}

std::vector<ImportRecord> TallySimulator::imports() const {
    std::lock_guard<std::mutex> lk(mu_);
    return imports_;
}

}  // namespace zandrel::fakes
