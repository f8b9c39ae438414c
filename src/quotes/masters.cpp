// The quotation form's data from the company copy: debtors, stock items with
// a suggested rate and the remembered GST, the company's state.
#include <map>
#include <set>

#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "store/db.hpp"
#include "util/numbers.hpp"

namespace zandrel::quotes {

namespace {

// A group and every group below it.

std::string text_col(const util::sql::Stmt& st, int i) { return st.is_null(i) ? std::string() : st.col_text(i); }

// The text in store::kGroupsUnder holds the placeholder that st.args fills with the group name, so
// the query covers ledgers directly in the group and in its subgroups.
std::set<std::string> ledgers_under(util::sql::Db& con, const std::string& group) {
    auto st = con.prepare(std::string("SELECT name FROM ledgers WHERE parent IN (") + store::kGroupsUnder + ")");
    st.args(group);
    std::set<std::string> names;
    while (st.step()) names.insert(text_col(st, 0));
    return names;
}

// Item -> the rate of its latest positive-rate sale, over all parties.
std::map<std::string, double> last_sales_rates(util::sql::Db& con) {
    // MAX(date) is never read, yet it must stay: in SQLite a plain column beside MAX takes its
    // value from the row holding the maximum, which makes rate the one of the latest sale.
    auto st = con.prepare(
        "SELECT item, rate, MAX(date) FROM v_inventory_entries WHERE base_type='Sales' AND rate > 0 GROUP BY item");
    std::map<std::string, double> rates;
    while (st.step()) rates[text_col(st, 0)] = st.is_null(1) ? 0 : st.col_double(1);
    return rates;
}

// An empty result means no state is set, and both callers then fall back to store::own_state.
std::string settings_state(const Json& s) {
    const Json& state = s["state"];
    return util::truthy(state) ? util::python_text(state) : std::string();
}

}  // namespace

Json masters(util::sql::Db& con, const std::string& company) {
    const std::set<std::string> debtors = ledgers_under(con, "Sundry Debtors");
    Json parties = Json::array();
    {
        auto st = con.prepare("SELECT name, state, gstin, mobile, email FROM ledgers ORDER BY name");
        while (st.step()) {
            const std::string name = text_col(st, 0);
            // The query supplies the name order and the set only filters, so parties stay sorted
            // by name.
            if (!debtors.count(name)) continue;
            parties.push_back(Json{{"n", name},
                                   {"st", text_col(st, 1)},
                                   {"gstin", text_col(st, 2)},
                                   {"mobile", text_col(st, 3)},
                                   {"email", text_col(st, 4)}});
        }
    }
    // Read once before the loop, which spares a sales query for each stock item.
    const auto last = last_sales_rates(con);
    const Json s = settings(company);
    const Json& gst_rates = s["gst_rates"];
    Json items = Json::array();
    {
        auto st = con.prepare("SELECT name, unit, closing_qty, closing_rate, parent FROM stock_items ORDER BY name");
        while (st.step()) {
            const std::string name = text_col(st, 0);
            double rate = 0;
            auto it = last.find(name);
            // The latest sale wins over the closing rate, and 0 is left when neither exists. With
            // a last sale at 118.50 and a closing rate of 90 the form suggests 118.50; without a
            // sale it suggests 90.
            if (it != last.end() && it->second != 0) rate = it->second;
            else if (!st.is_null(3) && st.col_double(3) != 0) rate = st.col_double(3);
            // Null marks an item with no remembered GST, which keeps it distinct from a remembered
            // rate of 0.
            Json gst = gst_rates.is_object() && gst_rates.contains(name) ? gst_rates[name] : Json();
            items.push_back(Json{{"n", name},
                                 {"u", text_col(st, 1)},
                                 {"q", util::round_half_even(st.is_null(2) ? 0 : st.col_double(2), 3)},
                                 {"r", util::round_half_even(rate, 2)},
                                 {"g", text_col(st, 4)},
                                 {"gst", gst}});
        }
    }
    std::string state = settings_state(s);
    // A state from the settings takes precedence; company_state keeps the same order, so the form
    // and a saved quotation agree.
    if (state.empty()) state = store::own_state(con);
    return Json{{"ok", true}, {"company", company}, {"parties", parties}, {"items", items}, {"state", state},
                {"settings", s}};
}

// Items without a positive-rate sale to this party get no key in the result, and a repeated item
// just writes its key again. Anything but an array gives an empty object.
Json party_rates(util::sql::Db& con, const std::string& party, const Json& items) {
    Json out = Json::object();
    if (!items.is_array()) return out;
    auto st = con.prepare(
        "SELECT rate, date FROM v_inventory_entries WHERE item=? AND party=? AND base_type='Sales' AND rate > 0 "
        "ORDER BY date DESC LIMIT 1");
    for (const Json& item : items) {
        const std::string name = util::python_text(item);
        // The one prepared statement serves all items, so it has to be reset before new values are
        // bound to it.
        st.reset();
        st.args(name, party);
        if (st.step()) out[name] = Json{{"rate", st.is_null(0) ? 0.0 : st.col_double(0)}, {"date", text_col(st, 1)}};
    }
    return out;
}

std::string company_state(util::sql::Db& con, const std::string& company) {
    const std::string state = settings_state(settings(company));
    return state.empty() ? store::own_state(con) : state;
}

}  // namespace zandrel::quotes
