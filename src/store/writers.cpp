#include "store/writers.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <span>
#include <unordered_set>
#include <variant>

#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::store {

using util::round_half_even;
using util::sql::Stmt;

const std::vector<std::string> kNoPosting = {"Memorandum",   "Reversing Journal", "Sales Order",
                                             "Purchase Order", "Job Work In Order", "Job Work Out Order"};

namespace {

bool is_primary(const std::string& s) { return util::ascii_lower(s) == "primary"; }

void bind_opt(Stmt& st, int i, const std::optional<double>& v) {
    if (v) st.bind(i, *v);
    else st.bind(i, nullptr);
}

// Runs a statement once per row that `bind_row` binds, resetting in between.
template <typename Range, typename F>
void each_row(Stmt& st, const Range& rows, F bind_row) {
    for (const auto& r : rows) {
        bind_row(st, r);
        st.run();
        st.reset();
    }
}

}  // namespace

// ---- masters -----------------------------------------------------------------------

std::vector<std::string> group_ancestors(const std::string& name,
                                         const std::unordered_map<std::string, const tally::GroupRecord*>& gmap) {
    std::vector<std::string> chain;
    std::set<std::string> visited;
    std::string cur = name;
    while (!cur.empty()) {
        auto it = gmap.find(cur);
        if (it == gmap.end() || visited.count(cur)) break;
        visited.insert(cur);
        chain.push_back(cur);
        const std::string& parent = it->second->parent;
        if (parent.empty() || is_primary(parent) || parent == cur) break;
        cur = parent;
    }
    return chain;
}

GroupMap write_groups(Db& con, const std::vector<tally::GroupRecord>& groups) {
    std::unordered_map<std::string, const tally::GroupRecord*> gmap;
    for (const auto& g : groups) gmap[g.name] = &g;
    begin(con);
    con.exec("DELETE FROM groups; DELETE FROM group_tree;");
    auto ins = con.prepare("INSERT OR REPLACE INTO groups VALUES (?,?,?,?,?,?)");
    auto tree = con.prepare("INSERT INTO group_tree VALUES (?,?,?)");
    GroupMap out;
    for (const auto& g : groups) {
        auto chain = group_ancestors(g.name, gmap);
        std::string primary = chain.empty() ? g.name : chain.back();
        std::string nature;
        auto pn = kPrimaryNature.find(util::lower(primary));
        if (pn != kPrimaryNature.end()) {
            nature = pn->second;
        } else {
            auto pit = gmap.find(primary);
            const tally::GroupRecord& pr = pit != gmap.end() ? *pit->second : g;
            if (pr.is_revenue && pr.is_deemed_positive) nature = "Expense";
            else if (pr.is_revenue) nature = "Income";
            else if (pr.is_deemed_positive) nature = "Asset";
            else nature = "Liability";
        }
        // A later record of the same name wins, as in the map.
        out[g.name] = GroupInfo{primary, nature};
        ins.args(g.name, g.parent, primary, nature, std::int64_t(g.is_revenue ? 1 : 0),
                 std::int64_t(g.affects_gp ? 1 : 0));
        ins.run();
        ins.reset();
        for (size_t k = 0; k < chain.size(); ++k) {
            tree.args(g.name, chain[k], static_cast<std::int64_t>(k));
            tree.run();
            tree.reset();
        }
    }
    return out;
}

void write_ledgers(Db& con, const std::vector<tally::LedgerRecord>& ledgers, const GroupMap& groups, bool light) {
    begin(con);
    std::unordered_map<std::string, std::optional<double>> previous;
    if (light) {
        auto st = con.prepare("SELECT name, closing FROM ledgers");
        while (st.step())
            previous[st.col_text(0)] = st.is_null(1) ? std::nullopt : std::optional<double>(st.col_double(1));
    }
    con.exec("DELETE FROM ledgers; DELETE FROM opening_bills;");
    auto ins = con.prepare(
        "INSERT OR REPLACE INTO ledgers (name, parent, primary_group, nature, opening, closing, gstin, state, mobile, "
        "email, credit_days, credit_limit, is_billwise) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto bill = con.prepare("INSERT INTO opening_bills VALUES (?,?,?,?,?)");
    for (const auto& l : ledgers) {
        std::optional<double> closing = l.closing;
        if (light) {
            auto it = previous.find(l.name);
            closing = it != previous.end() ? it->second : std::nullopt;
        }
        auto g = groups.find(l.parent);
        std::string primary = g != groups.end() ? g->second.primary : l.parent;
        std::string nature = g != groups.end() ? g->second.nature : std::string();
        ins.args(l.name, l.parent, primary, nature, l.opening);
        bind_opt(ins, 6, closing);
        ins.bind(7, l.gstin).bind(8, l.state).bind(9, l.mobile).bind(10, l.email).bind(11, l.credit_days);
        ins.bind(12, l.credit_limit);
        if (l.is_billwise) ins.bind(13, std::int64_t(*l.is_billwise ? 1 : 0));
        else ins.bind(13, nullptr);
        ins.run();
        ins.reset();

        // Bills come in Tally's sign; they get the copy's sign unless their
        // total would then oppose the ledger's opening balance.
        double s = 0;
        for (const auto& b : l.opening_bills) s += -b.amount;
        double f = (s != 0 && l.opening != 0 && ((s > 0) != (l.opening > 0))) ? -1.0 : 1.0;
        for (const auto& b : l.opening_bills) {
            bill.args(l.name, b.name, b.date, -b.amount * f, b.credit_days);
            bill.run();
            bill.reset();
        }
    }
}

void write_party_details(Db& con, const tally::PartyDetailsMap& parties) {
    begin(con);
    con.exec("DELETE FROM party_details");
    auto ins = con.prepare("INSERT OR REPLACE INTO party_details VALUES (?,?,?,?,?,?,?,?)");
    each_row(ins, parties, [](Stmt& st, const auto& kv) {
        const auto& p = kv.second;
        st.args(kv.first, p.mailing, util::join(p.address, "\n"), p.state, p.country, p.pincode, p.gstin, p.reg_type);
    });
}

void write_company_info(Db& con, const tally::CompanyInfoRecord& info) {
    const std::pair<const char*, const std::string*> keys[] = {
        {"company_state", &info.state}, {"company_country", &info.country}, {"company_gstin", &info.gstin}};
    for (const auto& [key, value] : keys)
        if (!value->empty()) set_meta(con, key, *value);
}

std::string vtype_base(const std::string& name, const std::unordered_map<std::string, std::string>& vmap) {
    std::set<std::string> visited;
    std::string cur = name;
    while (!kBaseVoucherTypes.count(cur)) {
        auto it = vmap.find(cur);
        if (it == vmap.end() || it->second.empty() || visited.count(cur)) break;
        visited.insert(cur);
        cur = it->second;
    }
    return cur;
}

void write_voucher_types(Db& con, const std::vector<tally::VoucherTypeRecord>& types) {
    std::unordered_map<std::string, std::string> vmap;
    for (const auto& t : types) vmap[t.name] = t.parent;
    begin(con);
    con.exec("DELETE FROM voucher_types");
    auto ins = con.prepare("INSERT OR REPLACE INTO voucher_types VALUES (?,?,?)");
    each_row(ins, types, [&](Stmt& st, const auto& t) { st.args(t.name, t.parent, vtype_base(t.name, vmap)); });
}

void write_master_ids(Db& con, std::string_view kind, const std::vector<MasterId>& ids) {
    begin(con);
    const std::string k(kind);
    auto del = con.prepare("DELETE FROM master_ids WHERE kind = ?");
    del.args(k);
    del.run();
    auto ins = con.prepare("INSERT OR REPLACE INTO master_ids VALUES (?,?,?)");
    for (const auto& id : ids) {
        if (id.guid.empty()) continue;
        ins.args(k, id.guid, id.name);
        ins.run();
        ins.reset();
    }
}

std::unordered_map<std::string, std::string> read_master_ids(Db& con, std::string_view kind) {
    std::unordered_map<std::string, std::string> out;
    auto q = con.prepare("SELECT guid, name FROM master_ids WHERE kind = ?");
    q.args(std::string(kind));
    while (q.step()) out.emplace(q.col_text(0), q.col_text(1));
    return out;
}

void write_stock_groups(Db& con, const std::vector<tally::StockGroupRecord>& groups) {
    begin(con);
    con.exec("DELETE FROM stock_groups");
    auto ins = con.prepare("INSERT OR REPLACE INTO stock_groups VALUES (?,?)");
    each_row(ins, groups, [](Stmt& st, const auto& g) { st.args(g.name, g.parent); });
}

void write_stock_items(Db& con, const std::vector<tally::StockItemRecord>& items) {
    begin(con);
    con.exec("DELETE FROM stock_items");
    auto ins = con.prepare("INSERT OR REPLACE INTO stock_items VALUES (?,?,?,?,?,?,?,?,?)");
    each_row(ins, items, [](Stmt& st, const auto& i) {
        st.args(i.name, i.parent, i.category, i.unit, i.opening_qty, i.opening_value, i.closing_qty, i.closing_value,
                i.closing_rate);
    });
}

void write_master_openings(Db& con, const std::vector<tally::LedgerRecord>& ledgers) {
    begin(con);
    con.exec("DELETE FROM master_openings");
    auto ins = con.prepare("INSERT OR REPLACE INTO master_openings VALUES (?,?)");
    each_row(ins, ledgers, [](Stmt& st, const auto& l) { st.args(l.name, l.opening); });
}

void write_stock_places(Db& con, const std::vector<tally::GodownRecord>& godowns,
                        const std::vector<tally::UnitRecord>& units) {
    begin(con);
    con.exec("DELETE FROM godowns; DELETE FROM units;");
    auto god = con.prepare("INSERT OR REPLACE INTO godowns VALUES (?,?)");
    each_row(god, godowns, [](Stmt& st, const auto& g) { st.args(g.name, g.parent); });
    auto unit = con.prepare("INSERT OR REPLACE INTO units VALUES (?)");
    each_row(unit, units, [](Stmt& st, const auto& u) { st.args(u.name); });
}

void write_cost_centres(Db& con, const std::vector<tally::CostCategoryRecord>& categories,
                        const std::vector<tally::CostCentreRecord>& centres) {
    std::unordered_map<std::string, std::string> cmap;
    for (const auto& c : centres) cmap[c.name] = c.parent;
    begin(con);
    con.exec("DELETE FROM cost_categories; DELETE FROM cost_centres; DELETE FROM cost_centre_tree;");
    auto cat = con.prepare("INSERT OR REPLACE INTO cost_categories VALUES (?)");
    each_row(cat, categories, [](Stmt& st, const auto& c) { st.args(c.name); });
    auto ins = con.prepare("INSERT OR REPLACE INTO cost_centres VALUES (?,?,?)");
    auto tree = con.prepare("INSERT INTO cost_centre_tree VALUES (?,?,?)");
    for (const auto& c : centres) {
        ins.args(c.name, c.parent, c.category);
        ins.run();
        ins.reset();
        // A row is written before the name is looked up, so a parent that is
        // not a known centre still appears as the last ancestor.
        std::set<std::string> visited;
        std::string cur = c.name;
        std::int64_t depth = 0;
        while (!cur.empty() && !visited.count(cur)) {
            visited.insert(cur);
            tree.args(c.name, cur, depth);
            tree.run();
            tree.reset();
            auto it = cmap.find(cur);
            std::string parent = it != cmap.end() ? it->second : std::string();
            if (parent.empty() || is_primary(parent)) break;
            cur = parent;
            ++depth;
        }
    }
}

// ---- voucher rows --------------------------------------------------------------------

VtMap read_vt(Db& con) {
    VtMap vt;
    auto st = con.prepare("SELECT name, base_type FROM voucher_types");
    while (st.step()) vt[st.col_text(0)] = st.col_text(1);
    return vt;
}

namespace {

// What the writer derives for one voucher before anything is written.
struct Derived {
    const tally::VoucherRecord* v;
    std::string_view base;
    double amount;
    int sense;  // +1 inward base type, -1 outward, 0 from the stock line's flag
    bool maybe_held;  // the copy may hold it: worth a look for old rows
};

double flip_of(double line, double sum) {
    return (sum != 0 && line != 0 && ((sum > 0) != (line > 0))) ? -1.0 : 1.0;
}

int sense_of(std::string_view base) {
    std::string b(base);
    if (kInwardTypes.count(b)) return 1;
    if (kOutwardTypes.count(b)) return -1;
    return 0;
}

std::string_view direction(int sense, const std::optional<bool>& inward) {
    if (sense) return sense > 0 ? "in" : "out";
    if (!inward) return "";
    return *inward ? "in" : "out";
}

// Text bound without a copy: the records outlive each statement's step.
void text(sqlite3_stmt* st, int i, std::string_view v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
void step_reset(Stmt& st) {
    st.run();
    sqlite3_reset(st.handle());
}

// Whether the connection's temporary schema holds the named table or trigger.
bool temp_holds(Db& con, const char* type, const char* name) {
    auto st = con.prepare("SELECT 1 FROM sqlite_temp_master WHERE type = ? AND name = ?");
    st.args(type, name);
    return st.step();
}

// The lowest row number a writer inserted (0: none).
class LowestRow {
  public:
    explicit LowestRow(Db& con) : db_(con.handle()) {}
    void step(Stmt& st) {
        step_reset(st);
        const std::int64_t r = sqlite3_last_insert_rowid(db_);
        if (low_ == 0 || r < low_) low_ = r;
    }
    std::int64_t lowest() const { return low_; }

  private:
    sqlite3* db_;
    std::int64_t low_ = 0;
};

double line_sum_bills(const tally::VoucherLedgerEntry& le) {
    double s = 0;
    for (const auto& b : le.bills) s += b.amount;
    return s;
}
double line_sum_costs(const tally::VoucherLedgerEntry& le) {
    double s = 0;
    for (const auto& c : le.costs) s += c.amount;
    return s;
}

// The guids whose rows go, in a temporary table, so a table without a guid
// index (the stage) is scanned once per table, not once per guid.
void note_gone(Db& con, const std::vector<std::string_view>& guids) {
    con.exec("CREATE TEMP TABLE IF NOT EXISTS gone_guids (guid TEXT PRIMARY KEY); DELETE FROM temp.gone_guids;");
    auto ins = con.prepare("INSERT OR IGNORE INTO temp.gone_guids VALUES (?)");
    for (auto g : guids) {
        ins.bind(1, g);
        ins.run();
        ins.reset();
    }
}
void delete_gone(Db& con, const std::string& table) {
    con.exec("DELETE FROM main." + table + " WHERE guid IN (SELECT guid FROM temp.gone_guids)");
}
void forget_gone(Db& con) { con.exec("DELETE FROM temp.gone_guids"); }

// Deletes the rows of the given guids from each table with one statement per
// table.
void delete_guids(Db& con, const std::vector<std::string>& tables, const std::vector<std::string_view>& guids) {
    note_gone(con, guids);
    for (const auto& table : tables) delete_gone(con, table);
    forget_gone(con);
}

// One row's values, in its table's column order.
using Cell = std::variant<std::string_view, double, std::int64_t>;

void bind_cell(sqlite3_stmt* h, int i, const Cell& c) {
    if (const auto* t = std::get_if<std::string_view>(&c)) text(h, i, *t);
    else if (const auto* x = std::get_if<double>(&c)) sqlite3_bind_double(h, i, *x);
    else sqlite3_bind_int64(h, i, std::get<std::int64_t>(c));
}
void bind_cells(Stmt& st, std::span<const Cell> cells) {
    for (size_t k = 0; k < cells.size(); ++k) bind_cell(st.handle(), static_cast<int>(k + 1), cells[k]);
}

// Where a writer's rows go.
class RowSink {
  public:
    virtual void row(std::span<const Cell> cells) = 0;

  protected:
    ~RowSink() = default;
};

// New rows, each inserted after every row the table holds.
class InsertRows final : public RowSink {
  public:
    InsertRows(Stmt& insert, LowestRow& low) : insert_(insert), low_(low) {}
    void row(std::span<const Cell> cells) override {
        bind_cells(insert_, cells);
        low_.step(insert_);
    }

  private:
    Stmt& insert_;
    LowestRow& low_;
};

// One voucher's writers, binding its values row by row.
using PutRows = void (*)(RowSink&, const Derived&);

// The voucher's header, with its base type and amount.
void put_header(RowSink& out, const Derived& d) {
    const auto& v = *d.v;
    const Cell c[] = {v.guid,  v.master_id,   v.alter_id,  v.date,
                      v.vtype, d.base,        v.vno,       v.party,
                      v.narration, v.reference, std::int64_t(v.cancelled ? 1 : 0), std::int64_t(v.optional ? 1 : 0),
                      d.amount};
    out.row(c);
}

// The ledger lines.
void put_ledger_lines(RowSink& out, const Derived& d) {
    const auto& v = *d.v;
    Cell c[] = {v.guid, v.date, v.vtype, d.base, v.vno, v.party, std::string_view(), 0.0};
    for (const auto& le : v.ledger_entries) {
        c[6] = le.ledger;
        c[7] = util::round_paisa(le.amount);
        out.row(c);
    }
}

// The bill allocations, in the sign of their ledger line.
void put_bill_lines(RowSink& out, const Derived& d) {
    const auto& v = *d.v;
    Cell c[] = {v.guid, v.date, v.vtype, v.vno, std::string_view(), std::string_view(), std::string_view(), 0.0,
                std::int64_t(0)};
    for (const auto& le : v.ledger_entries) {
        if (le.bills.empty()) continue;
        double flip = flip_of(le.amount, line_sum_bills(le));
        c[4] = le.ledger;
        for (const auto& b : le.bills) {
            c[5] = b.name;
            c[6] = b.type;
            c[7] = util::round_paisa(b.amount * flip);
            c[8] = std::int64_t(b.credit_days);
            out.row(c);
        }
    }
}

// The cost centre allocations, in the sign of their ledger line.
void put_cost_lines(RowSink& out, const Derived& d) {
    const auto& v = *d.v;
    Cell c[] = {v.guid, v.date, v.vtype, d.base, v.vno, v.party, std::string_view(), std::string_view(),
                std::string_view(), 0.0};
    for (const auto& le : v.ledger_entries) {
        if (le.costs.empty()) continue;
        double flip = flip_of(le.amount, line_sum_costs(le));
        c[6] = le.ledger;
        for (const auto& cc : le.costs) {
            c[7] = cc.category;
            c[8] = cc.cost_centre;
            c[9] = util::round_paisa(cc.amount * flip);
            out.row(c);
        }
    }
}

// The stock lines with their direction.
void put_stock_lines(RowSink& out, const Derived& d) {
    const auto& v = *d.v;
    Cell c[] = {v.guid, v.date, v.vtype, d.base, v.vno, v.party, std::string_view(), 0.0, std::string_view(), 0.0,
                0.0, std::string_view(), std::string_view()};
    for (const auto& il : v.inventory) {
        c[6] = il.item;
        c[7] = std::fabs(il.qty);
        c[8] = il.unit;
        c[9] = std::fabs(il.rate);
        c[10] = util::round_paisa(std::fabs(il.amount));
        c[11] = direction(d.sense, il.is_inward);
        c[12] = il.godown;
        out.row(c);
    }
}

// The tables a voucher is written to, in the order they are written: a held
// voucher's header changes after its ledger lines go, so the run's watch
// still sees the voucher as it was.
struct VoucherTable {
    const char* name;
    const char* insert;
    PutRows put;
    bool lines;  // the voucher's lines, deleted by its guid before new ones go in
};
const VoucherTable kWrittenTables[] = {
    {"ledger_entries", "INSERT INTO ledger_entries VALUES (?,?,?,?,?,?,?,?)", put_ledger_lines, true},
    {"vouchers", "INSERT OR REPLACE INTO vouchers VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", put_header, false},
    {"inventory_entries", "INSERT INTO inventory_entries VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", put_stock_lines, true},
    {"bill_entries", "INSERT INTO bill_entries VALUES (?,?,?,?,?,?,?,?,?)", put_bill_lines, true},
    {"cost_entries", "INSERT INTO cost_entries VALUES (?,?,?,?,?,?,?,?,?,?)", put_cost_lines, true},
};

// A table's columns in order (the order its writer binds them in), each
// with whether an index of the table holds it.
std::vector<std::pair<std::string, bool>> columns_of(Db& con, const std::string& table) {
    std::vector<std::pair<std::string, bool>> out;
    auto cols = con.prepare("SELECT name FROM pragma_table_info(?, 'main') ORDER BY cid");
    cols.bind(1, table);
    while (cols.step()) out.emplace_back(cols.col_text(0), false);
    auto indexed = con.prepare(
        "SELECT DISTINCT c.name FROM pragma_index_list(?1, 'main') l, pragma_index_info(l.name, 'main') c "
        "WHERE c.name IS NOT NULL");
    indexed.bind(1, table);
    while (indexed.step())
        for (auto& [name, in_index] : out)
            if (name == indexed.col_text(0)) in_index = true;
    return out;
}

// The statements that rewrite a held voucher's rows of one table where they
// stand. A changed voucher mostly keeps its lines: rewritten in place, a line
// that did not change is not written at all and one whose indexed values
// stayed leaves its index entries alone, so a few hundred vouchers scattered
// over years of books touch a fraction of the pages that taking each one out
// and putting it back in would.
class KeptRows {
  public:
    KeptRows(Db& con, const VoucherTable& t, Stmt& insert, LowestRow& low) : con_(con), insert_(insert, low) {
        // The copy's own schema says which columns an index holds: a held
        // row whose indexed values stay is changed without its index entries.
        const auto columns = columns_of(con, t.name);
        const int n = static_cast<int>(columns.size());
        auto arg = [&](const std::string& col) {
            for (int k = 0; k < n; ++k)
                if (columns[k].first == col) return "?" + std::to_string(k + 1);
            return std::string("NULL");
        };
        // The row to change: by its number for lines, by its guid (the key)
        // for the header.
        const std::string where = t.lines ? "rowid=?" + std::to_string(n + 1) : "guid=" + arg("guid");
        std::string vals, full, differ, same_keys = "1", keys_differ = "0";
        for (const auto& [col, indexed] : columns) {
            const std::string set = col + "=" + arg(col);
            const std::string other = col + " IS NOT " + arg(col);
            full += (full.empty() ? "" : ",") + set;
            if (col == "guid") continue;  // the row is found by it
            if (indexed) {
                same_keys += " AND " + col + " IS " + arg(col);
                keys_differ += " OR " + other;
            } else {
                vals += (vals.empty() ? "" : ",") + set;
                differ += (differ.empty() ? "" : " OR ") + other;
            }
        }
        // A held header is always written, so the run's watch notes the
        // voucher even when only its other lines changed.
        const std::string vals_when = t.lines ? " AND (" + differ + ")" : "";
        vals_.emplace(con.prepare(std::string("UPDATE main.") + t.name + " SET " + vals + " WHERE " + where + " AND " +
                                  same_keys + vals_when));
        full_.emplace(con.prepare(std::string("UPDATE main.") + t.name + " SET " + full + " WHERE " + where +
                                  " AND (" + keys_differ + ")"));
        if (t.lines) {
            old_ = con.prepare(std::string("SELECT rowid FROM main.") + t.name + " WHERE guid=? ORDER BY rowid");
            del_ = con.prepare(std::string("DELETE FROM main.") + t.name + " WHERE rowid=?");
        }
        width_ = n;
    }

    // Writes the held voucher's rows of this table: its k-th row in place of
    // the k-th it had (in row order), the rest after every row of the table,
    // the old ones left over deleted.
    void put(const VoucherTable& t, const Derived& d) {
        rows_.clear();
        next_ = 0;
        if (old_) {
            old_->reset();
            old_->bind(1, d.v->guid);
            while (old_->step()) rows_.push_back(old_->col_int(0));
        }
        Sink sink(*this);
        t.put(sink, d);
        for (; del_ && next_ < rows_.size(); ++next_) {
            del_->reset();
            del_->bind(1, rows_[next_]);
            del_->run();
        }
    }

  private:
    struct Sink final : RowSink {
        explicit Sink(KeptRows& k) : k_(k) {}
        void row(std::span<const Cell> cells) override { k_.row(cells); }
        KeptRows& k_;
    };

    void row(std::span<const Cell> cells) {
        const bool header = !old_.has_value();
        if (!header && next_ >= rows_.size()) {
            insert_.row(cells);
            return;
        }
        bool changed = false;
        for (Stmt* st : {&*vals_, &*full_}) {
            st->reset();
            bind_cells(*st, cells);
            if (!header) st->bind(width_ + 1, rows_[next_]);
            st->run();
            if ((changed = sqlite3_changes(con_.handle()) > 0)) break;
        }
        // A held header is always changed; none changed is a voucher held
        // by its lines alone.
        if (header && !changed) insert_.row(cells);
        ++next_;
    }

    Db& con_;
    InsertRows insert_;
    std::optional<Stmt> vals_, full_;
    std::optional<Stmt> old_, del_;
    int width_ = 0;
    std::vector<std::int64_t> rows_;
    size_t next_ = 0;
};

// Up to this many vouchers are written one at a time through every table,
// above it table by table.
constexpr std::size_t kFewVouchers = 5000;

}  // namespace

void GuidSet::add(std::vector<std::uint64_t> more) {
    std::sort(more.begin(), more.end());
    more.erase(std::unique(more.begin(), more.end()), more.end());
    const auto mid = static_cast<std::ptrdiff_t>(h_.size());
    h_.insert(h_.end(), more.begin(), more.end());
    std::inplace_merge(h_.begin(), h_.begin() + mid, h_.end());
    h_.erase(std::unique(h_.begin(), h_.end()), h_.end());
}

void check_types_known(const VtMap& vt, const std::vector<tally::VoucherRecord>& vouchers) {
    for (const auto& v : vouchers)
        if (!vt.count(v.vtype) && !kBaseVoucherTypes.count(v.vtype))
            throw TallyError("Tally's voucher types do not list '" + v.vtype + "', the type of voucher " + v.vno +
                             " of " + v.date + " - nothing changed. Please press Sync again.");
}

void store_vouchers(Db& con, const std::vector<tally::VoucherRecord>& vouchers, const VtMap* vt, GuidSet* seen) {
    VtMap own;
    if (!vt) {
        own = read_vt(con);
        vt = &own;
    }
    // The last occurrence of each guid is the one written.
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(vouchers.size() * 2);
    for (size_t i = 0; i < vouchers.size(); ++i)
        if (!vouchers[i].guid.empty()) last[vouchers[i].guid] = i;

    std::vector<Derived> rows;
    rows.reserve(vouchers.size());
    std::vector<std::string_view> gone;
    std::vector<std::uint64_t> added;
    if (seen) added.reserve(vouchers.size());
    for (size_t i = 0; i < vouchers.size(); ++i) {
        const auto& v = vouchers[i];
        if (v.guid.empty()) continue;
        const bool maybe_held = !seen || seen->may_hold(v.guid);
        if (maybe_held) gone.push_back(v.guid);
        if (seen) added.push_back(GuidSet::hash(v.guid));
        if (last[v.guid] != i) continue;
        Derived d;
        d.v = &v;
        auto it = vt->find(v.vtype);
        d.base = it != vt->end() ? std::string_view(it->second) : std::string_view(v.vtype);
        double debit_total = 0;
        std::optional<double> party_amt;
        for (const auto& le : v.ledger_entries) {
            if (le.amount > 0) debit_total += le.amount;
            if (!party_amt && le.ledger == v.party) party_amt = std::fabs(le.amount);
        }
        d.amount = util::round_paisa(party_amt ? *party_amt : debit_total);
        d.sense = sense_of(d.base);
        d.maybe_held = maybe_held;
        rows.push_back(d);
    }

    if (seen) seen->add(std::move(added));
    if (rows.empty() && gone.empty()) return;
    begin(con);
    // A watched run keeps each table's lowest new row number for the readers
    // that follow it.
    const bool watched = !rows.empty() && temp_holds(con, "trigger", "run_v_ins");
    auto keep_lowest = [&](const std::string& name, std::int64_t lowest) {
        if (!watched || lowest == 0) return;
        auto st = con.prepare("INSERT INTO temp.run_first VALUES (?, ?) "
                              "ON CONFLICT (tbl) DO UPDATE SET first = MIN(first, excluded.first)");
        st.args(name, lowest).run();
    };
    // Only vouchers that the copy holds have old rows, so a new voucher costs
    // a few key lookups instead of four index deletes. The writers store a
    // header with its lines and delete both together, but a header removed
    // outside the program leaves its lines behind: those are the voucher's
    // old rows too, or its lines would be held twice.
    auto has = con.prepare(
        "SELECT EXISTS (SELECT 1 FROM vouchers WHERE guid=?1) OR EXISTS (SELECT 1 FROM ledger_entries WHERE guid=?1)"
        " OR EXISTS (SELECT 1 FROM inventory_entries WHERE guid=?1) OR EXISTS (SELECT 1 FROM bill_entries WHERE "
        "guid=?1) OR EXISTS (SELECT 1 FROM cost_entries WHERE guid=?1)");
    auto held = [&](std::string_view g) {
        has.reset();
        has.bind(1, g);
        return has.step() && has.col_int(0) != 0;
    };
    std::vector<Stmt> puts;
    std::vector<LowestRow> lows;
    for (const auto& t : kWrittenTables) {
        puts.push_back(con.prepare(t.insert));
        lows.emplace_back(con);
    }

    if (rows.size() <= kFewVouchers) {
        // A few changed vouchers, one at a time through every table while the
        // pages of its rows are in the page cache. A voucher the copy holds
        // is rewritten where its rows stand; a new one's rows come after
        // every row of each table, in the order of `rows`.
        std::array<std::optional<KeptRows>, std::size(kWrittenTables)> kept;
        for (const auto& d : rows) {
            const bool old = d.maybe_held && held(d.v->guid);
            for (size_t i = 0; i < std::size(kWrittenTables); ++i) {
                if (old) {
                    if (!kept[i]) kept[i].emplace(con, kWrittenTables[i], puts[i], lows[i]);
                    kept[i]->put(kWrittenTables[i], d);
                } else {
                    InsertRows in(puts[i], lows[i]);
                    kWrittenTables[i].put(in, d);
                }
            }
        }
    } else {
        std::vector<std::string_view> old;
        for (auto g : gone)
            if (held(g)) old.push_back(g);
        if (!old.empty()) note_gone(con, old);
        // Table by table, each one's old lines out and its new lines in while
        // the same index pages are still in the page cache. Each table's own
        // rows come and go in the same order as before, so the rows and their
        // row numbers are what deleting everything first would give.
        for (size_t i = 0; i < std::size(kWrittenTables); ++i) {
            if (!old.empty() && kWrittenTables[i].lines) delete_gone(con, kWrittenTables[i].name);
            InsertRows in(puts[i], lows[i]);
            for (const auto& d : rows) kWrittenTables[i].put(in, d);
        }
        if (!old.empty()) forget_gone(con);
    }
    for (size_t i = 0; i < std::size(kWrittenTables); ++i) keep_lowest(kWrittenTables[i].name, lows[i].lowest());
}

namespace {

// Every row the copy holds under a guid, table by table in row order, as
// text. Fixed table names only: nothing from outside reaches this SQL.
class VoucherRowsText {
public:
    explicit VoucherRowsText(Db& con) {
        for (const auto& table : kVoucherTables)
            queries_.push_back(con.prepare("SELECT * FROM main." + table + " WHERE guid=? ORDER BY rowid"));
    }
    std::string of(const std::string& guid) {
        std::string out;
        for (auto& q : queries_) {
            q.reset();
            q.args(guid);
            while (q.step()) {
                for (int k = 0; k < q.column_count(); ++k) {
                    out += q.is_null(k) ? std::string("\x01") : q.col_text(k);
                    out += '\x1f';
                }
                out += '\n';
            }
            out += '\x1e';
        }
        return out;
    }

private:
    std::vector<Stmt> queries_;
};

}  // namespace

std::vector<std::string> held_otherwise(Db& con, const std::vector<tally::VoucherRecord>& vouchers,
                                        const VtMap& vt) {
    std::vector<std::string> out;
    std::vector<tally::VoucherRecord> known;
    for (const auto& v : vouchers) {
        if (v.guid.empty()) continue;
        try {
            check_types_known(vt, {v});
            known.push_back(v);
        } catch (const TallyError&) {
            out.push_back(v.guid);
        }
    }
    if (known.empty()) return out;
    std::vector<std::string> before;
    {
        VoucherRowsText rows(con);
        for (const auto& v : known) before.push_back(rows.of(v.guid));
    }
    con.exec("SAVEPOINT held_otherwise");
    try {
        store_vouchers(con, known, &vt);
        VoucherRowsText rows(con);
        for (std::size_t k = 0; k < known.size(); ++k)
            if (rows.of(known[k].guid) != before[k]) out.push_back(known[k].guid);
    } catch (...) {
        con.exec("ROLLBACK TO held_otherwise; RELEASE held_otherwise");
        throw;
    }
    con.exec("ROLLBACK TO held_otherwise; RELEASE held_otherwise");
    return out;
}

SmallPageCache::SmallPageCache(Db& con) : con_(con) {
    auto v = con.scalar("PRAGMA main.cache_size");
    before_ = v ? util::sql::to_text(*v) : std::string();
    con.exec("PRAGMA main.cache_size=-8192");
}

SmallPageCache::~SmallPageCache() {
    if (before_.empty()) return;
    try {
        con_.exec("PRAGMA main.cache_size=" + before_);
    } catch (...) {
        // The connection keeps the small cache: slower, never wrong.
    }
}

void delete_vouchers(Db& con, const std::vector<std::string>& guids) {
    if (guids.empty()) return;
    begin(con);
    std::vector<std::string_view> views(guids.begin(), guids.end());
    std::vector<std::string> tables = kVoucherTables;
    delete_guids(con, tables, views);
}

std::int64_t delete_lines_without_voucher(Db& con) {
    begin(con);
    // The guids first, through each table's guid index, so the vouchers'
    // key is looked up once per voucher rather than once per line.
    con.exec("CREATE TEMP TABLE IF NOT EXISTS gone_guids (guid TEXT PRIMARY KEY); DELETE FROM temp.gone_guids;");
    for (const auto& table : kVoucherTables) {
        if (table == "vouchers") continue;
        con.exec("INSERT OR IGNORE INTO temp.gone_guids SELECT DISTINCT e.guid FROM main." + table +
                 " e WHERE e.guid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM main.vouchers v WHERE v.guid = e.guid)");
        // A line without a guid belongs to no voucher at all.
        con.exec("DELETE FROM main." + table + " WHERE guid IS NULL");
    }
    const auto gone = con.scalar("SELECT COUNT(*) FROM temp.gone_guids");
    for (const auto& table : kVoucherTables)
        if (table != "vouchers") delete_gone(con, table);
    forget_gone(con);
    return gone ? std::get<std::int64_t>(*gone) : 0;
}

std::set<std::string> months_of_unbalanced_vouchers(Db& con) {
    // The balance test is the voucher reads' own: lines that leave more than
    // a paisa open are not a whole voucher. Fixed text only: nothing from
    // outside reaches this SQL.
    auto st = con.prepare(
        "SELECT DISTINCT substr(v.date, 1, 7) FROM vouchers v WHERE v.cancelled = 0 AND ("
        " v.guid IN (SELECT guid FROM ledger_entries GROUP BY guid HAVING ABS(ROUND(SUM(amount), 2)) > 0.01)"
        " OR (NOT EXISTS (SELECT 1 FROM ledger_entries l WHERE l.guid = v.guid)"
        "     AND NOT EXISTS (SELECT 1 FROM inventory_entries i WHERE i.guid = v.guid)))");
    std::set<std::string> out;
    while (st.step())
        if (!st.is_null(0)) out.insert(st.col_text(0));
    return out;
}

// ---- opening data -------------------------------------------------------------------

OpeningCounts write_opening(Db& con, const std::string& as_on, const tally::BalancesOn& balances,
                            const std::optional<std::vector<tally::OpeningBillRecord>>& bills) {
    OpeningCounts n;
    begin(con);
    con.exec("DELETE FROM open_ledgers; DELETE FROM open_bills; DELETE FROM open_stock;");
    {
        auto st = con.prepare("INSERT OR REPLACE INTO open_ledgers VALUES (?,?)");
        each_row(st, balances.ledgers, [](Stmt& s, const auto& kv) { s.args(kv.first, util::round_paisa(kv.second)); });
        n.ledgers = balances.ledgers.size();
    }
    {
        auto st = con.prepare("INSERT OR REPLACE INTO open_stock VALUES (?,?,?)");
        each_row(st, balances.stock,
                 [](Stmt& s, const auto& kv) { s.args(kv.first, kv.second.qty, util::round_paisa(kv.second.value)); });
        n.items = balances.stock.size();
    }
    std::set<std::string> billwise;
    {
        auto st = con.prepare(
            "SELECT name FROM ledgers WHERE is_billwise=1 OR parent IN "
            "(SELECT group_name FROM group_tree WHERE ancestor IN ('Sundry Debtors', 'Sundry Creditors'))");
        while (st.step()) billwise.insert(st.col_text(0));
    }
    auto ins = con.prepare("INSERT INTO open_bills VALUES (?,?,?,?,?)");
    if (bills) {
        for (const auto& b : *bills) {
            ins.args(b.ledger, b.name, b.date.empty() ? as_on : b.date, util::round_paisa(b.amount), b.credit_days);
            ins.run();
            ins.reset();
        }
        n.bills = bills->size();
    } else {
        auto d = util::parse_iso(as_on);
        std::string label = "Opening as on " + (d ? util::to_dmy(*d) : as_on);
        for (const auto& [name, bal] : balances.ledgers) {
            double amt = util::round_paisa(bal);
            if (!billwise.count(name) || !(std::fabs(amt) > 0.5)) continue;
            ins.args(name, label, as_on, amt, std::int64_t(0));
            ins.run();
            ins.reset();
            ++n.lines;
        }
    }
    set_meta(con, "open_on", as_on);
    apply_opening(con);
    return n;
}

void apply_opening(Db& con) {
    auto on = get_meta(con, "open_on");
    if (!on || on->empty()) return;
    begin(con);
    con.exec(
        "UPDATE ledgers SET opening = (SELECT balance FROM open_ledgers o WHERE o.name = ledgers.name) "
        "WHERE name IN (SELECT name FROM open_ledgers);"
        "DELETE FROM opening_bills WHERE ledger IN (SELECT name FROM open_ledgers);"
        "INSERT INTO opening_bills SELECT * FROM open_bills;");
    apply_stock_opening(con);
}

void apply_stock_opening(Db& con) {
    auto on = get_meta(con, "open_on");
    if (!on || on->empty()) return;
    begin(con);
    con.exec(
        "UPDATE stock_items SET opening_qty = (SELECT qty FROM open_stock o WHERE o.name = stock_items.name),"
        "opening_value = (SELECT value FROM open_stock o WHERE o.name = stock_items.name) "
        "WHERE name IN (SELECT name FROM open_stock);");
}

void clear_opening(Db& con) {
    begin(con);
    con.exec(
        "DELETE FROM open_ledgers; DELETE FROM open_bills; DELETE FROM open_stock;"
        "DELETE FROM meta WHERE key='open_on';");
    commit(con);
}

// ---- ledger closings ------------------------------------------------------------------

namespace {
std::string no_posting_marks() {
    std::string s;
    for (size_t i = 0; i < kNoPosting.size(); ++i) s += i ? ",?" : "?";
    return s;
}
void bind_no_posting(Stmt& st, int first) {
    for (size_t i = 0; i < kNoPosting.size(); ++i) st.bind(first + static_cast<int>(i), kNoPosting[i]);
}
}  // namespace

std::map<std::string, double> calc_sums(Db& con) {
    std::string sql =
        // Voucher by voucher: the lines of a voucher were written together,
        // so this reads the big table nearly in file order. A join driven by
        // the ledger index jumps about the file and is several times slower
        // on a large copy.
        "SELECT ledger, SUM(amount) FROM ledger_entries\n"
        "WHERE guid IN (SELECT guid FROM vouchers WHERE cancelled = 0 AND optional = 0 AND base_type NOT IN (" +
        no_posting_marks() + ")) GROUP BY ledger";
    auto st = con.prepare(sql);
    bind_no_posting(st, 1);
    std::map<std::string, double> out;
    while (st.step()) out[st.col_text(0)] = st.col_double(1);
    return out;
}

std::vector<std::pair<std::string, double>> computed_closings(Db& con) { return computed_closings(con, calc_sums(con)); }

std::vector<std::pair<std::string, double>> computed_closings(Db& con, const std::map<std::string, double>& sums) {
    std::vector<std::pair<std::string, double>> out;
    auto st = con.prepare("SELECT name, opening FROM ledgers");
    while (st.step()) {
        std::string name = st.col_text(0);
        double opening = st.is_null(1) ? 0.0 : st.col_double(1);
        auto it = sums.find(name);
        out.emplace_back(name, util::round_paisa(opening + (it != sums.end() ? it->second : 0.0)));
    }
    return out;
}

std::vector<std::pair<std::string, double>> computed_closings(Db& con, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, double>> out;
    if (names.empty()) return out;
    con.exec("CREATE TEMP TABLE IF NOT EXISTS closing_names (name TEXT PRIMARY KEY); DELETE FROM temp.closing_names;");
    {
        auto ins = con.prepare("INSERT OR IGNORE INTO temp.closing_names VALUES (?)");
        for (const auto& n : names) {
            ins.bind(1, n);
            ins.run();
            ins.reset();
        }
    }
    // The same lines as calc_sums: posted vouchers' lines of these ledgers.
    std::unordered_map<std::string, double> sums;
    {
        auto st = con.prepare(
            "SELECT e.ledger, SUM(e.amount) FROM temp.closing_names n\n"
            "JOIN ledger_entries e ON e.ledger = n.name\n"
            "JOIN vouchers v ON v.guid = e.guid\n"
            "WHERE v.cancelled = 0 AND v.optional = 0 AND v.base_type NOT IN (" +
            no_posting_marks() + ") GROUP BY e.ledger");
        bind_no_posting(st, 1);
        while (st.step()) sums[st.col_text(0)] = st.col_double(1);
    }
    std::unordered_map<std::string, std::optional<double>> opening;
    {
        auto st = con.prepare("SELECT l.name, l.opening FROM temp.closing_names n JOIN ledgers l ON l.name = n.name");
        while (st.step()) opening[st.col_text(0)] = st.is_null(1) ? std::nullopt : std::optional(st.col_double(1));
    }
    con.exec("DELETE FROM temp.closing_names");
    std::unordered_set<std::string> done;
    for (const auto& n : names) {
        auto it = opening.find(n);
        if (it == opening.end() || !done.insert(n).second) continue;
        auto s = sums.find(n);
        out.emplace_back(n, util::round_paisa(it->second.value_or(0.0) + (s != sums.end() ? s->second : 0.0)));
    }
    return out;
}

std::unordered_map<std::string, std::optional<double>> ledger_openings(Db& con) {
    std::unordered_map<std::string, std::optional<double>> out;
    auto st = con.prepare("SELECT name, opening FROM ledgers");
    while (st.step()) out[st.col_text(0)] = st.is_null(1) ? std::nullopt : std::optional(st.col_double(1));
    return out;
}

namespace {

// The posted test of `calc_sums` over the voucher alias `v`, as SQL text for
// the triggers (which cannot take parameters). The names are this program's
// own constants; nothing from outside reaches this SQL.
std::string posted_test() {
    std::string s = "v.cancelled = 0 AND v.optional = 0 AND v.base_type NOT IN (";
    for (size_t i = 0; i < kNoPosting.size(); ++i) {
        s += i ? ",'" : "'";
        for (char c : kNoPosting[i]) s += c == '\'' ? std::string("''") : std::string(1, c);
        s += "'";
    }
    return s + ")";
}

// A trigger that runs before the first change of a voucher in this run (by
// its header or any of its lines) and keeps the posted lines it had then.
// BEFORE triggers see the row still unchanged, and the first change of a
// voucher comes before any other, so what is kept is the voucher as the run
// found it.
std::string snapshot_trigger(const std::string& name, const std::string& event, const std::string& table,
                             const std::string& key) {
    return "CREATE TEMP TRIGGER IF NOT EXISTS " + name + " BEFORE " + event + " ON main." + table +
           " WHEN NOT EXISTS (SELECT 1 FROM temp.run_guids WHERE guid = " + key +
           ") BEGIN "
           "INSERT INTO run_old SELECT e.ledger, e.amount FROM main.vouchers v, main.ledger_entries e "
           "WHERE v.guid = " + key + " AND e.guid = " + key + " AND " + posted_test() +
           "; INSERT OR IGNORE INTO run_was SELECT guid, alter_id, date FROM main.vouchers WHERE guid = " + key +
           "; INSERT OR IGNORE INTO run_guids VALUES (" + key + "); END;";
}

const char* const kRunTriggers[] = {"run_v_ins",    "run_v_del",    "run_v_upd",    "run_sv_ins",  "run_sv_del",
                                    "run_sv_upd_o", "run_sv_upd_n", "run_se_ins",   "run_se_del",  "run_se_upd_o",
                                    "run_se_upd_n"};

// Whole paise of an amount, or none when it is not one (beyond the noise of
// its binary form).
std::optional<std::int64_t> whole_paise(double amount) {
    double p = amount * 100.0;
    if (!std::isfinite(p) || std::fabs(p) > 9e15) return std::nullopt;
    double r = std::nearbyint(p);
    if (std::fabs(p - r) > 1e-6 + std::fabs(p) * 4e-16) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

}  // namespace

void watch_changes(Db& con) {
    con.exec(
        "CREATE TEMP TABLE IF NOT EXISTS run_guids (guid TEXT PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS run_old (ledger TEXT, amount REAL);"
        "CREATE TEMP TABLE IF NOT EXISTS run_vouchers (changed INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE IF NOT EXISTS run_was (guid TEXT PRIMARY KEY, alter_id INTEGER, date TEXT);"
        "CREATE TEMP TABLE IF NOT EXISTS run_first (tbl TEXT PRIMARY KEY, first INTEGER);"
        "DELETE FROM temp.run_guids; DELETE FROM temp.run_old; DELETE FROM temp.run_vouchers;"
        "DELETE FROM temp.run_was; DELETE FROM temp.run_first;"
        "CREATE TEMP TRIGGER IF NOT EXISTS run_v_ins AFTER INSERT ON main.vouchers "
        "BEGIN INSERT OR IGNORE INTO run_vouchers VALUES (1); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS run_v_del AFTER DELETE ON main.vouchers "
        "BEGIN INSERT OR IGNORE INTO run_vouchers VALUES (1); END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS run_v_upd AFTER UPDATE ON main.vouchers "
        "BEGIN INSERT OR IGNORE INTO run_vouchers VALUES (1); END;");
    con.exec(snapshot_trigger("run_sv_ins", "INSERT", "vouchers", "new.guid") +
             snapshot_trigger("run_sv_del", "DELETE", "vouchers", "old.guid") +
             snapshot_trigger("run_sv_upd_o", "UPDATE", "vouchers", "old.guid") +
             snapshot_trigger("run_sv_upd_n", "UPDATE", "vouchers", "new.guid") +
             snapshot_trigger("run_se_ins", "INSERT", "ledger_entries", "new.guid") +
             snapshot_trigger("run_se_del", "DELETE", "ledger_entries", "old.guid") +
             snapshot_trigger("run_se_upd_o", "UPDATE", "ledger_entries", "old.guid") +
             snapshot_trigger("run_se_upd_n", "UPDATE", "ledger_entries", "new.guid"));
}

void unwatch_changes(Db& con) {
    std::string sql;
    for (const char* t : kRunTriggers) sql += std::string("DROP TRIGGER IF EXISTS temp.") + t + ";";
    con.exec(sql);
}

std::vector<std::string> touched_ledgers(Db& con) {
    std::vector<std::string> out;
    auto st = con.prepare(
        "SELECT ledger FROM temp.run_old WHERE ledger IS NOT NULL UNION "
        "SELECT e.ledger FROM temp.run_guids g CROSS JOIN main.ledger_entries e ON e.guid = g.guid "
        "WHERE e.ledger IS NOT NULL ORDER BY 1");
    while (st.step()) out.push_back(st.col_text(0));
    return out;
}

VoucherMarks voucher_marks(Db& con) {
    VoucherMarks m;
    auto st = con.prepare("SELECT MAX(alter_id), MIN(date), MAX(date), COUNT(*) FROM vouchers");
    if (st.step()) {
        m.max_alter_id = st.is_null(0) ? 0 : st.col_int(0);
        m.data_from = st.is_null(1) ? "" : st.col_text(1);
        m.data_to = st.is_null(2) ? "" : st.col_text(2);
        m.count = st.col_int(3);
    }
    return m;
}

std::optional<VoucherMarks> stored_voucher_marks(Db& con) {
    auto whole = [&](const char* key) -> std::optional<std::int64_t> {
        auto v = get_meta(con, key);
        if (!v || v->empty()) return std::nullopt;
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
        return n;
    };
    auto max_alter = whole("max_alter_id");
    auto count = whole("voucher_count");
    if (!max_alter || !count) return std::nullopt;
    return VoucherMarks{*max_alter, get_meta(con, "data_from", ""), get_meta(con, "data_to", ""), *count};
}

HeldVouchers noted_held(Db& con) {
    HeldVouchers out;
    auto st = con.prepare(
        "SELECT g.guid, v.rowid, v.alter_id FROM temp.run_guids g CROSS JOIN main.vouchers v ON v.guid = g.guid");
    while (st.step())
        out.emplace(st.col_text(0),
                    HeldVoucher{st.col_int(1), st.is_null(2) ? std::nullopt : std::optional(st.col_int(2))});
    return out;
}

std::optional<VoucherMarks> voucher_marks_after_changes(Db& con, const VoucherMarks& before,
                                                        const HeldVouchers* held) {
    // A stored highest id of 0 may stand for no id at all, which only the
    // whole table tells.
    if (before.max_alter_id <= 0 || before.count < 0) return std::nullopt;
    VoucherMarks m;
    std::int64_t was = 0, now = 0;
    std::optional<std::int64_t> was_top, now_top;
    {
        auto st = con.prepare("SELECT COUNT(*), MAX(alter_id) FROM temp.run_was");
        if (!st.step()) return std::nullopt;
        was = st.col_int(0);
        if (!st.is_null(1)) was_top = st.col_int(1);
    }
    {
        HeldVouchers read;
        if (!held) {
            read = noted_held(con);
            held = &read;
        }
        now = static_cast<std::int64_t>(held->size());
        for (const auto& [guid, v] : *held)
            if (v.alter_id && (!now_top || *v.alter_id > *now_top)) now_top = v.alter_id;
    }
    // The vouchers the run left alone hold ids up to the stored highest. When
    // a voucher that held it went or changed and none of the run's now holds
    // as much, the next highest is known only to the whole table.
    if (was_top && *was_top > before.max_alter_id) return std::nullopt;
    const bool top_held = now_top && *now_top >= before.max_alter_id;
    if (was_top && *was_top == before.max_alter_id && !top_held) return std::nullopt;
    m.max_alter_id = top_held ? *now_top : before.max_alter_id;
    m.count = before.count - was + now;
    if (m.count < 0) return std::nullopt;
    // One step each down the date index.
    auto date = [&](const char* sql) {
        auto v = con.scalar(sql);
        return v && !std::holds_alternative<std::nullptr_t>(*v) ? util::sql::to_text(*v) : std::string();
    };
    m.data_from = date("SELECT MIN(date) FROM main.vouchers");
    m.data_to = date("SELECT MAX(date) FROM main.vouchers");
    return m;
}

PostedShift posted_shift(Db& con) {
    PostedShift out;
    auto add = [&](Stmt& st, int sign) {
        while (st.step()) {
            if (st.is_null(0) || st.is_null(1)) continue;  // left out by calc_sums' SUM as well
            std::string ledger = st.col_text(0);
            auto p = whole_paise(st.col_double(1));
            if (!p) out.inexact.insert(ledger);
            out.paise[ledger] += sign * p.value_or(0);
        }
    };
    {
        auto st = con.prepare("SELECT ledger, amount FROM temp.run_old");
        add(st, -1);
    }
    {
        // The noted vouchers first, each looked up by its key.
        auto st = con.prepare(
            "SELECT e.ledger, e.amount FROM temp.run_guids g CROSS JOIN main.vouchers v ON v.guid = g.guid "
            "CROSS JOIN main.ledger_entries e ON e.guid = g.guid WHERE " + posted_test());
        add(st, 1);
    }
    out.vouchers = std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM temp.run_guids"));
    return out;
}

std::vector<std::pair<std::string, double>> closings_after_changes(Db& con, const std::vector<std::string>& names,
                                                                   const Openings* openings_before) {
    std::vector<std::pair<std::string, double>> out;
    if (names.empty()) return out;
    // Without the watch nothing says which lines moved: summed again.
    if (!temp_holds(con, "table", "run_guids"))
        return computed_closings(con, names);
    PostedShift shift = posted_shift(con);
    // The highest row number stands in for the count of vouchers: one key
    // lookup instead of a pass over the table.
    auto top = con.scalar("SELECT MAX(rowid) FROM main.vouchers");
    const std::int64_t held = top && std::holds_alternative<std::int64_t>(*top) ? std::get<std::int64_t>(*top) : 0;
    if (shift.vouchers * 10 > held) {
        // Reading the lines of one voucher in ten by key costs about what one
        // pass over every line in file order does.
        auto sums = calc_sums(con);
        auto st = con.prepare("SELECT opening FROM ledgers WHERE name = ?");
        std::unordered_set<std::string> done;
        for (const auto& n : names) {
            if (!done.insert(n).second) continue;
            st.bind(1, n);
            if (st.step()) {
                double opening = st.is_null(0) ? 0.0 : st.col_double(0);
                auto it = sums.find(n);
                out.emplace_back(n, util::round_paisa(opening + (it != sums.end() ? it->second : 0.0)));
            }
            st.reset();
        }
        return out;
    }

    std::unordered_map<std::string, double> moved;
    std::vector<std::string> again;  // summed again from their lines
    std::unordered_set<std::string> done;
    {
        auto st = con.prepare("SELECT opening, closing FROM ledgers WHERE name = ?");
        for (const auto& n : names) {
            if (!done.insert(n).second) continue;
            st.bind(1, n);
            if (!st.step()) {
                st.reset();
                continue;
            }
            std::optional<double> opening = st.is_null(0) ? std::nullopt : std::optional(st.col_double(0));
            std::optional<double> closing = st.is_null(1) ? std::nullopt : std::optional(st.col_double(1));
            st.reset();
            std::optional<double> opening_was = opening;
            bool known = true;
            if (openings_before) {
                auto it = openings_before->find(n);
                known = it != openings_before->end();
                if (known) opening_was = it->second;
            }
            auto c = closing ? whole_paise(*closing) : std::nullopt;
            auto o = whole_paise(opening.value_or(0.0));
            auto w = whole_paise(opening_was.value_or(0.0));
            if (!known || !c || !o || !w || shift.inexact.count(n)) {
                again.push_back(n);
                continue;
            }
            auto s = shift.paise.find(n);
            const std::int64_t p = *c + (s != shift.paise.end() ? s->second : 0) + *o - *w;
            moved[n] = util::round_paisa(static_cast<double>(p) / 100.0);
        }
    }
    for (auto& [n, closing] : computed_closings(con, again)) moved[n] = closing;
    done.clear();
    for (const auto& n : names) {
        auto it = moved.find(n);
        if (it != moved.end() && done.insert(n).second) out.emplace_back(n, it->second);
    }
    return out;
}

bool vouchers_touched(Db& con) { return con.scalar("SELECT 1 FROM temp.run_vouchers LIMIT 1").has_value(); }

std::set<std::string> removed_days(Db& con) {
    std::set<std::string> out;
    auto st = con.prepare(
        "SELECT DISTINCT w.date FROM temp.run_was w WHERE w.date IS NOT NULL AND "
        "NOT EXISTS (SELECT 1 FROM main.vouchers v WHERE v.guid = w.guid)");
    while (st.step()) out.insert(st.col_text(0));
    return out;
}

std::vector<std::string> noted_guids(Db& con) {
    std::vector<std::string> out;
    auto st = con.prepare("SELECT guid FROM temp.run_guids");
    while (st.step())
        if (!st.is_null(0)) out.push_back(st.col_text(0));
    return out;
}

RunRows run_rows(Db& con) {
    RunRows out;
    if (!temp_holds(con, "table", "run_first")) return out;
    auto st = con.prepare("SELECT tbl, first FROM temp.run_first");
    while (st.step()) {
        const std::string t = st.col_text(0);
        const std::int64_t first = st.col_int(1);
        if (t == "vouchers") out.vouchers = first;
        else if (t == "ledger_entries") out.ledger_entries = first;
        else if (t == "inventory_entries") out.inventory_entries = first;
    }
    return out;
}

std::vector<std::string> differing_ledgers(const std::vector<std::pair<std::string, double>>& calc,
                                           const std::vector<std::pair<std::string, std::optional<double>>>& tally_closing) {
    std::unordered_map<std::string, double> c(calc.begin(), calc.end());
    std::vector<std::string> out;
    for (const auto& [name, closing] : tally_closing) {
        auto it = c.find(name);
        double mine = it != c.end() ? it->second : 0.0;
        if (std::fabs(closing.value_or(0.0) - mine) > 0.01) out.push_back(name);
    }
    return out;
}

bool closings_pass(std::size_t differing, std::size_t ledgers) {
    return differing <= std::max<std::size_t>(5, ledgers / 100);
}

void write_closings(Db& con, const std::vector<std::pair<std::string, double>>& closings) {
    begin(con);
    auto st = con.prepare("UPDATE ledgers SET closing=? WHERE name=?");
    each_row(st, closings, [](Stmt& s, const auto& kv) { s.args(kv.second, kv.first); });
}

std::vector<std::pair<std::string, std::optional<double>>> read_closings(Db& con) {
    std::vector<std::pair<std::string, std::optional<double>>> out;
    auto st = con.prepare("SELECT name, closing FROM ledgers");
    while (st.step())
        out.emplace_back(st.col_text(0), st.is_null(1) ? std::nullopt : std::optional<double>(st.col_double(1)));
    return out;
}

}  // namespace zandrel::store
