#include "fixture.hpp"

#include <map>
#include <optional>
#include <vector>

#include "store/db.hpp"
#include "util/sqlite.hpp"

namespace zandrel::testing {

namespace {

using zandrel::util::sql::Db;
using zandrel::util::sql::Value;

struct GroupDef {
    std::string name, parent, primary, nature;
};

struct LedgerDef {
    std::string name, parent;
    std::optional<double> opening;
    std::optional<double> closing;
    std::string state;
};

struct Line {
    std::string ledger;
    double amount;
};
struct Inv {
    std::string item;
    double qty;
    double amount;
    std::string direction;
};
struct BillRow {
    std::string ledger, name, type;
    double amount;
    std::optional<int> credit_days;
};
struct CostRow {
    std::string ledger, centre;
    double amount;
};
struct VoucherDef {
    std::string guid, date, vtype, vno, party;
    double amount;
    std::vector<Line> lines;
    std::vector<Inv> inv = {};
    std::vector<BillRow> bills = {};
    std::vector<CostRow> costs = {};
    std::string narration = "";
    int cancelled = 0;
    int optional = 0;
};

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

class Writer {
public:
    explicit Writer(const std::filesystem::path& path) {
        zandrel::store::create_database(path);
        db_ = zandrel::store::connect_path(path, false);
        zandrel::store::begin(db_);
    }
    ~Writer() = default;
    void commit() { zandrel::store::commit(db_); }

    void meta(const std::string& k, const std::string& v) { zandrel::store::set_meta(db_, k, v); }

    void groups(const std::vector<GroupDef>& gs) {
        std::map<std::string, std::string> parent;
        for (auto& g : gs) {
            parent[g.name] = g.parent;
            db_.prepare("INSERT INTO groups(name,parent,primary_group,nature,is_revenue,affects_gp) VALUES(?,?,?,?,?,?)")
                .args(g.name, g.parent, g.primary, g.nature, (g.nature == "Income" || g.nature == "Expense") ? 1 : 0, 0)
                .run();
            groups_[g.name] = g;
        }
        for (auto& g : gs) {
            std::string at = g.name;
            int depth = 0;
            while (!at.empty() && at != "Primary") {
                db_.prepare("INSERT INTO group_tree(group_name,ancestor,depth) VALUES(?,?,?)").args(g.name, at, depth).run();
                at = parent.count(at) ? parent[at] : "";
                ++depth;
            }
        }
    }

    void ledgers(const std::vector<LedgerDef>& ls) {
        for (auto& l : ls) {
            const GroupDef& g = groups_.at(l.parent);
            db_.prepare(
                   "INSERT INTO ledgers(name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,"
                   "credit_days,credit_limit,is_billwise) VALUES(?,?,?,?,?,?,'',?,'','',0,0,0)")
                .bind(1, l.name)
                .bind(2, l.parent)
                .bind(3, g.primary)
                .bind(4, g.nature)
                .bind(5, opt(l.opening))
                .bind(6, opt(l.closing))
                .bind(7, l.state.empty() ? Value(nullptr) : Value(l.state))
                .run();
        }
    }

    void voucher_types(const std::vector<std::pair<std::string, std::string>>& vts) {
        for (auto& [name, base] : vts) {
            db_.prepare("INSERT INTO voucher_types(name,parent,base_type) VALUES(?,?,?)").args(name, base, base).run();
            base_[name] = base;
        }
    }

    void stock_item(const std::string& name, const std::string& parent, std::optional<double> oq,
                    std::optional<double> ov, std::optional<double> cq, std::optional<double> cv,
                    std::optional<double> cr) {
        db_.prepare(
               "INSERT INTO stock_items(name,parent,category,unit,opening_qty,opening_value,closing_qty,closing_value,"
               "closing_rate) VALUES(?,?,'','Nos',?,?,?,?,?)")
            .bind(1, name)
            .bind(2, parent)
            .bind(3, opt(oq))
            .bind(4, opt(ov))
            .bind(5, opt(cq))
            .bind(6, opt(cv))
            .bind(7, opt(cr))
            .run();
    }

    void exec(const std::string& sql) { db_.exec(sql); }

    void voucher(const VoucherDef& v) {
        const std::string base = base_.count(v.vtype) ? base_[v.vtype] : v.vtype;
        db_.prepare(
               "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
               "cancelled,optional,amount) VALUES(?,0,0,?,?,?,?,?,?,'',?,?,?)")
            .args(v.guid, v.date, v.vtype, base, v.vno, v.party, v.narration, v.cancelled, v.optional, v.amount)
            .run();
        for (auto& l : v.lines)
            db_.prepare("INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) "
                        "VALUES(?,?,?,?,?,?,?,?)")
                .args(v.guid, v.date, v.vtype, base, v.vno, v.party, l.ledger, l.amount)
                .run();
        for (auto& i : v.inv)
            db_.prepare("INSERT INTO inventory_entries(guid,date,vtype,base_type,vno,party,item,qty,unit,rate,amount,"
                        "direction,godown) VALUES(?,?,?,?,?,?,?,?,'Nos',?,?,?,'Main')")
                .args(v.guid, v.date, v.vtype, base, v.vno, v.party, i.item, i.qty, i.amount / i.qty, i.amount,
                      i.direction)
                .run();
        for (auto& b : v.bills)
            db_.prepare("INSERT INTO bill_entries(guid,date,vtype,vno,ledger,bill_name,bill_type,amount,credit_days) "
                        "VALUES(?,?,?,?,?,?,?,?,?)")
                .bind(1, v.guid)
                .bind(2, v.date)
                .bind(3, v.vtype)
                .bind(4, v.vno)
                .bind(5, b.ledger)
                .bind(6, b.name)
                .bind(7, b.type)
                .bind(8, b.amount)
                .bind(9, b.credit_days ? Value(std::int64_t{*b.credit_days}) : Value(nullptr))
                .run();
        for (auto& c : v.costs)
            db_.prepare("INSERT INTO cost_entries(guid,date,vtype,base_type,vno,party,ledger,category,cost_centre,amount)"
                        " VALUES(?,?,?,?,?,?,?,'Branches',?,?)")
                .args(v.guid, v.date, v.vtype, base, v.vno, v.party, c.ledger, c.centre, c.amount)
                .run();
    }

private:
    Db db_;
    std::map<std::string, GroupDef> groups_;
    std::map<std::string, std::string> base_;
};

const std::vector<GroupDef> kGroups{
    {"Current Assets", "Primary", "Current Assets", "Asset"},
    {"Sundry Debtors", "Current Assets", "Current Assets", "Asset"},
    {"Delhi Debtors", "Sundry Debtors", "Current Assets", "Asset"},
    {"Cash-in-Hand", "Current Assets", "Current Assets", "Asset"},
    {"Bank Accounts", "Current Assets", "Current Assets", "Asset"},
    {"Current Liabilities", "Primary", "Current Liabilities", "Liability"},
    {"Sundry Creditors", "Current Liabilities", "Current Liabilities", "Liability"},
    {"Duties & Taxes", "Current Liabilities", "Current Liabilities", "Liability"},
    {"Capital Account", "Primary", "Capital Account", "Liability"},
    {"Sales Accounts", "Primary", "Sales Accounts", "Income"},
    {"Purchase Accounts", "Primary", "Purchase Accounts", "Expense"},
    {"Indirect Expenses", "Primary", "Indirect Expenses", "Expense"},
};

const std::vector<std::pair<std::string, std::string>> kVoucherTypes{
    {"Sales", "Sales"},         {"Purchase", "Purchase"},       {"Receipt", "Receipt"},
    {"Payment", "Payment"},     {"Journal", "Journal"},         {"Credit Note", "Credit Note"},
    {"Debit Note", "Debit Note"}, {"Counter Sale", "Sales"},
};

}  // namespace

void make_fixture_co(const std::filesystem::path& db) {
    Writer w(db);
    w.meta("company", kFixtureCo);
    w.meta("books_from", "2024-03-01");
    w.meta("last_sync", "2025-04-15 10:00:00");
    w.groups(kGroups);
    w.ledgers({
        {"Cash", "Cash-in-Hand", 10000.0, std::nullopt, ""},
        {"HDFC Bank", "Bank Accounts", 50000.0, std::nullopt, ""},
        {"Capital", "Capital Account", -65000.0, std::nullopt, ""},
        {"Alpha Traders", "Sundry Debtors", 0.0, std::nullopt, "Gujarat"},
        {"Beta Stores", "Delhi Debtors", 5000.0, std::nullopt, "Delhi"},
        {"Zeta Dormant", "Sundry Debtors", std::nullopt, std::nullopt, ""},
        {"Gamma Supplies", "Sundry Creditors", 0.0, std::nullopt, "Gujarat"},
        {"Sales", "Sales Accounts", 0.0, std::nullopt, ""},
        {"Purchase", "Purchase Accounts", 0.0, std::nullopt, ""},
        {"Rent", "Indirect Expenses", 0.0, std::nullopt, ""},
        {"Discount Allowed", "Indirect Expenses", 0.0, std::nullopt, ""},
        {"Output GST", "Duties & Taxes", 0.0, std::nullopt, ""},
    });
    w.voucher_types(kVoucherTypes);
    w.exec("INSERT INTO stock_groups(name,parent) VALUES('Hardware',''),('Small Hardware','Hardware'),('Tools','')");
    w.stock_item("Widget", "Hardware", 10, 5000, 16, 5538.4, 346.15);
    w.stock_item("Gadget", "Hardware", 10, 3000, 4, 1200, 300);
    w.stock_item("Bolt", "Small Hardware", std::nullopt, std::nullopt, 8, 100, 12.5);
    w.stock_item("Gizmo", "Tools", std::nullopt, std::nullopt, 0, 0, 50);
    w.stock_item("Freebie", "Tools", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    w.exec("INSERT INTO cost_categories(name) VALUES('Branches');"
           "INSERT INTO cost_centres(name,parent,category) VALUES('North','','Branches'),('South','','Branches'),"
           "('Delhi Office','North','Branches');"
           "INSERT INTO cost_centre_tree(cost_centre,ancestor,depth) VALUES('North','North',0),('South','South',0),"
           "('Delhi Office','Delhi Office',0),('Delhi Office','North',1);"
           "INSERT INTO opening_bills(ledger,bill_name,date,amount,credit_days) "
           "VALUES('Beta Stores','OB/1','2024-03-01',5000,30)");

    w.voucher({"g01", "2024-04-01", "Sales", "S/1", "Alpha Traders", 11800,
               {{"Alpha Traders", 11800}, {"Sales", -10000}, {"Output GST", -1800}},
               {{"Widget", 10, 10000, "out"}},
               {{"Alpha Traders", "S/1", "New Ref", 11800, 30}},
               {{"Sales", "North", -6000}, {"Sales", "South", -4000}}});
    w.voucher({"g02", "2024-04-10", "Receipt", "R/1", "Alpha Traders", 5000,
               {{"Cash", 5000}, {"Alpha Traders", -5000}},
               {},
               {{"Alpha Traders", "S/1", "Agst Ref", -5000, std::nullopt}}});
    w.voucher({"g03", "2024-04-15", "Purchase", "P/1", "Gamma Supplies", 5900,
               {{"Purchase", 5000}, {"Output GST", 900}, {"Gamma Supplies", -5900}},
               {{"Widget", 20, 5000, "in"}},
               {{"Gamma Supplies", "G-77", "New Ref", -5900, 15}}});
    w.voucher({"g04", "2024-05-05", "Payment", "PY/1", "", 2000,
               {{"Rent", 2000}, {"HDFC Bank", -2000}},
               {},
               {},
               {{"Rent", "Delhi Office", 2000}},
               "May rent"});
    w.voucher({"g05", "2024-05-20", "Sales", "S/2", "Beta Stores", 2360,
               {{"Beta Stores", 2360}, {"Sales", -2000}, {"Output GST", -360}},
               {{"Gadget", 4, 2000, "out"}},
               {{"Beta Stores", "S/2", "New Ref", 2360, 0}},
               {{"Sales", "South", -2000}}});
    w.voucher({"g06", "2024-05-25", "Credit Note", "CN/1", "Alpha Traders", 1180,
               {{"Sales", 1000}, {"Output GST", 180}, {"Alpha Traders", -1180}},
               {{"Widget", 1, 1000, "in"}},
               {{"Alpha Traders", "S/1", "Agst Ref", -1180, std::nullopt}},
               {{"Sales", "North", 1000}}});
    w.voucher({"g07", "2024-06-01", "Sales", "S/3", "Alpha Traders", 999,
               {{"Alpha Traders", 999}, {"Sales", -999}},
               {{"Widget", 1, 999, "out"}},
               {{"Alpha Traders", "S/3", "New Ref", 999, 0}},
               {{"Sales", "North", -999}},
               "",
               1});
    w.voucher({"g08", "2024-06-02", "Sales", "S/4", "Beta Stores", 500,
               {{"Beta Stores", 500}, {"Sales", -500}},
               {{"Gadget", 1, 500, "out"}},
               {{"Beta Stores", "S/4", "New Ref", 500, 0}},
               {},
               "",
               0,
               1});
    w.voucher({"g09", "2024-06-10", "Journal", "J/1", "", 1000,
               {{"Cash", -1000}, {"Rent", 700}, {"Discount Allowed", 300}},
               {},
               {},
               {{"Rent", "South", 700}, {"Cash", "South", -1000}}});
    w.voucher({"g10", "2024-06-15", "Counter Sale", "CS/1", "Cash", 1000,
               {{"Cash", 1000}, {"Sales", -1000}},
               {{"Gadget", 2, 1000, "out"}}});
    w.voucher({"g11", "2024-03-20", "Sales", "S/0", "Alpha Traders", 1000,
               {{"Alpha Traders", 1000}, {"Sales", -1000}},
               {{"Widget", 1, 1000, "out"}},
               {{"Alpha Traders", "S/0", "New Ref", 1000, 0}}});
    w.voucher({"g12", "2024-07-01", "Debit Note", "DN/1", "Gamma Supplies", 1180,
               {{"Gamma Supplies", 1180}, {"Purchase", -1000}, {"Output GST", -180}},
               {{"Widget", 4, 1000, "out"}},
               {{"Gamma Supplies", "G-77", "Agst Ref", 1180, std::nullopt}}});
    w.voucher({"g13", "2024-06-20", "Receipt", "R/2", "Beta Stores", 500,
               {{"Cash", 500}, {"Beta Stores", -500}},
               {},
               {{"Beta Stores", "ADV/1", "Advance", -500, std::nullopt}}});
    w.voucher({"g14", "2025-04-10", "Sales", "S/6", "Beta Stores", 100,
               {{"Beta Stores", 100}, {"Sales", -100}},
               {{"Freebie", 1, 100, "out"}}});
    w.commit();
}

void make_cd_co(const std::filesystem::path& db) {
    Writer w(db);
    w.meta("company", kCdCo);
    w.meta("books_from", "2024-04-01");
    w.groups(kGroups);
    w.ledgers({
        {"Kappa Retail", "Sundry Debtors", 0.0, -2500.0, ""},
        {"Mu Mart", "Sundry Debtors", 0.0, 2000.0, ""},
        {"Nu Tiny", "Sundry Debtors", 0.0, 0.3, ""},
        {"Omega Opening", "Sundry Debtors", 1500.0, std::nullopt, ""},
        {"Psi Advance", "Sundry Debtors", -1000.0, std::nullopt, ""},
        {"Rho Rate", "Sundry Debtors", 0.0, std::nullopt, ""},
        {"Creditor One", "Sundry Creditors", 0.0, -750.0, ""},
        {"Sales", "Sales Accounts", 0.0, std::nullopt, ""},
        {"HDFC Bank", "Bank Accounts", 0.0, std::nullopt, ""},
        {"Cash", "Cash-in-Hand", 0.0, std::nullopt, ""},
    });
    w.voucher_types(kVoucherTypes);
    w.voucher({"k1", "2024-04-01", "Sales", "S/10", "Kappa Retail", 10000, {{"Kappa Retail", 10000}, {"Sales", -10000}}});
    w.voucher({"k2", "2024-05-01", "Receipt", "R/10", "Kappa Retail", 5000, {{"HDFC Bank", 5000}, {"Kappa Retail", -5000}}});
    w.voucher({"k3", "2024-05-10", "Sales", "S/11", "Kappa Retail", 2000, {{"Kappa Retail", 2000}, {"Sales", -2000}}});
    w.voucher({"k4", "2024-05-12", "Credit Note", "CN/2", "Kappa Retail", 500, {{"Sales", 500}, {"Kappa Retail", -500}}});
    w.voucher({"k5", "2024-07-15", "Receipt", "R/11", "Kappa Retail", 9000, {{"HDFC Bank", 9000}, {"Kappa Retail", -9000}}});
    w.voucher({"m1", "2024-04-05", "Receipt", "R/20", "Mu Mart", 3000, {{"Cash", 3000}, {"Mu Mart", -3000}}});
    w.voucher({"m2", "2024-04-10", "Sales", "S/20", "Mu Mart", 5000, {{"Mu Mart", 5000}, {"Sales", -5000}}});
    w.voucher({"o1", "2024-04-03", "Receipt", "R/30", "Omega Opening", 1470, {{"Cash", 1470}, {"Omega Opening", -1470}}});
    w.voucher({"p1", "2024-04-20", "Sales", "S/40", "Psi Advance", 3000, {{"Psi Advance", 3000}, {"Sales", -3000}}});
    w.voucher({"r1", "2024-04-01", "Sales", "S/50", "Rho Rate", 10000, {{"Rho Rate", 10000}, {"Sales", -10000}}});
    w.commit();
}

void make_gp_co(const std::filesystem::path& db) {
    Writer w(db);
    w.meta("company", kGpCo);
    w.meta("books_from", "2024-04-01");
    w.groups(kGroups);
    w.ledgers({
        {"Alpha Traders", "Sundry Debtors", 0.0, std::nullopt, ""},
        {"Sales", "Sales Accounts", 0.0, std::nullopt, ""},
    });
    w.voucher_types(kVoucherTypes);
    w.exec("INSERT INTO stock_groups(name,parent) VALUES('Hardware','')");
    w.stock_item("Widget", "Hardware", 100, 10000, 80, 8000, 100);
    w.exec("INSERT INTO cost_categories(name) VALUES('Branches');"
           "INSERT INTO cost_centres(name,parent,category) VALUES('North','','Branches'),('South','','Branches');"
           "INSERT INTO cost_centre_tree(cost_centre,ancestor,depth) VALUES('North','North',0),('South','South',0)");
    // Half a percent of the first sale is left without a cost centre: it is
    // shown apart. A twentieth of a percent of the second is rounding only.
    w.voucher({"a1", "2024-05-01", "Sales", "S/1", "Alpha Traders", 10000, {{"Alpha Traders", 10000}, {"Sales", -10000}},
               {{"Widget", 10, 10000, "out"}}, {}, {{"Sales", "North", -9950}}});
    w.voucher({"a2", "2024-05-02", "Sales", "S/2", "Alpha Traders", 10000, {{"Alpha Traders", 10000}, {"Sales", -10000}},
               {{"Widget", 10, 10000, "out"}}, {}, {{"Sales", "South", -9995}}});
    w.commit();
}

}  // namespace zandrel::testing
