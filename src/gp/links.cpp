// Cost links set by hand: the lot chooser's answer, the checks of a choice
// and the one file that holds the links of every company.
#include <cmath>
#include <map>
#include <mutex>

#include "gp/fifo_gp.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/records_changed.hpp"

namespace zandrel::gp {

namespace {

std::mutex g_lock;  // held by save_link alone, for the read, change and rewrite of the file

const char* const kNotFound = "Sale line not found";

// The whole file: company -> key -> link. Missing or damaged: {} (a damaged
// file is set aside by the state reader, so nothing overwrites it).
Json load_all(const fs::path& data_dir) {
    auto j = util::read_json_state(links_file(data_dir));
    if (!j || !j->is_object()) return Json::object();
    return std::move(*j);
}

bool empty_value(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// A typed quantity: a number, or a text that reads as one; missing or empty
// is 0.
double quantity(const Json& v) {
    if (empty_value(v)) return 0.0;
    std::optional<double> q;
    if (v.is_number()) q = v.get<double>();
    else if (v.is_string()) q = util::parse_double(v.get<std::string>());
    if (!q || !std::isfinite(*q)) throw ValidationError("Type the quantity as a number");
    return *q;
}

// A typed rate; a value that is no finite number is refused, so the file
// always stays readable JSON.
double typed_rate(const Json& v) {
    std::optional<double> r;
    if (v.is_number()) r = v.get<double>();
    else if (v.is_string()) r = util::parse_double(v.get<std::string>());
    if (!r || !std::isfinite(*r)) throw ValidationError("Type the cost rate as a number");
    return *r;
}

// A typed rate as a choice may hold it: a number from 0 to 1,000,000,000
// (rounded to 4 places), else ValidationError.
double checked_rate(const Json& v) {
    const double rate = round_to(typed_rate(v), 4);
    if (rate < 0 || rate > 1000000000) throw ValidationError("The cost rate does not look right");
    return rate;
}

// Purchases of the item dated after the sale: what a waiting sale could
// still be costed from.
Json later_purchases(util::sql::Db& con, const std::string& item, const std::string& date) {
    auto st = con.prepare(
        "SELECT i.vno, i.date, i.party, i.qty, i.amount FROM inventory_entries i "
        "JOIN vouchers v ON v.guid = i.guid AND v.cancelled = 0 AND v.optional = 0 "
        "WHERE i.item = ? AND i.base_type = 'Purchase' AND i.direction = 'in' AND i.date > ? "
        "ORDER BY i.date, i.rowid LIMIT 8");
    st.bind(1, item).bind(2, date);
    Json out = Json::array();
    while (st.step()) {
        const double q = st.is_null(3) ? 0.0 : std::fabs(st.col_double(3));
        const double amount = st.is_null(4) ? 0.0 : std::fabs(st.col_double(4));
        out.push_back(Json{{"vno", st.col_text(0)},
                           {"date", st.col_text(1)},
                           {"party", st.col_text(2)},
                           {"qty", round_to(q, 3)},
                           {"rate", q != 0 ? round_to(amount / q, 4) : 0.0}});
    }
    return out;
}

}  // namespace

fs::path links_file(const fs::path& data_dir) { return data_dir / "gp_links.json"; }

Json links(const fs::path& data_dir, const std::string& company) {
    Json all = load_all(data_dir);
    auto it = all.find(company);
    if (it == all.end() || !it->is_object()) return Json::object();
    return *it;
}

Json lots_for(util::sql::Db& con, const fs::path& data_dir, const std::string& company, const std::string& key) {
    if (key.empty()) return Json{{"ok", false}, {"error", kNotFound}};
    ComputeArgs args;
    args.from = "0000-00-00";
    args.to = "9999-12-31";
    args.links = links(data_dir, company);
    args.probe = key;
    try {
        compute(con, args);
    } catch (const Probe& p) {
        Json out = Json{{"ok", true}};
        for (auto it = p.data.begin(); it != p.data.end(); ++it) out[it.key()] = it.value();
        out["later"] = later_purchases(con, p.data["item"].get<std::string>(), p.data["date"].get<std::string>());
        return out;
    } catch (const SaleLineGone& e) {
        return Json{{"ok", false}, {"error", e.what()}};
    }
    return Json{{"ok", false}, {"error", kNotFound}};
}

namespace {

struct Checked {
    Json parts = Json::array();
    double total = 0.0;
};

// The parts of a choice that pass the checks; the first failed check throws
// its message.
Checked check_choice(const Json& info, const Json& alloc) {
    std::map<std::string, const Json*> lots;
    for (const auto& l : info["lots"]) lots[l["lot"].get<std::string>()] = &l;
    Checked c;
    if (!alloc.is_array()) return c;
    for (const auto& e : alloc) {
        const Json entry = e.is_object() ? e : Json::object();
        const Json lot_value = entry.value("lot", Json());
        const std::string lot = lot_value.is_string() ? lot_value.get<std::string>() : "";
        const double q = round_to(quantity(entry.value("qty", Json())), 3);
        if (q <= kEpsilon) continue;
        const Json rate_value = entry.value("rate", Json());
        if (lot == kRateLot || (lot.empty() && !empty_value(rate_value))) {
            const double rate = checked_rate(rate_value);
            c.parts.push_back(Json{{"lot", std::string(kRateLot)}, {"qty", q}, {"rate", rate}});
            c.total += q;
            continue;
        }
        auto found = lots.find(lot);
        if (found == lots.end())
            throw ValidationError("That purchase is not there for this item (or is after the sale date)");
        const Json& l = *found->second;
        const double available = l["available"].get<double>();
        if (q > available + 0.000001) {
            std::string name = l["vno"].get<std::string>();
            if (name.empty()) name = l["kind"].get<std::string>();
            throw ValidationError(name + " has only " + qty_text(available) +
                                  " left at that time - change the other sales that use it first, or take less");
        }
        c.parts.push_back(Json{{"lot", lot}, {"qty", q}});
        c.total += q;
    }
    const double sale_qty = info["qty"].get<double>();
    if (c.total > sale_qty + 0.000001)
        throw ValidationError("You chose " + qty_text(c.total) + " but the sale is " + qty_text(sale_qty) + " only");
    return c;
}

}  // namespace

Json checked_links(const Json& record) {
    if (!record.is_object()) throw ValidationError("it is not a record");
    for (const auto& [company, links] : record.items()) {
        if (!links.is_object()) throw ValidationError("the links of " + company + " are not a record");
        for (const auto& [key, link] : links.items()) {
            const Json alloc = link.is_object() ? link.value("alloc", Json()) : Json();
            if (!alloc.is_array()) throw ValidationError("the link of " + key + " holds no chosen parts");
            try {
                for (const auto& part : alloc) {
                    if (!part.is_object()) throw ValidationError("a chosen part is not a record");
                    quantity(part.value("qty", Json()));
                    if (part.value("lot", Json()) == Json(std::string(kRateLot))) checked_rate(part.value("rate", Json()));
                }
            } catch (const ValidationError& e) {
                throw ValidationError(company + " / " + key + ": " + e.what());
            }
        }
    }
    return record;
}

Json save_link(util::sql::Db& con, const fs::path& data_dir, const std::string& company, const std::string& key,
               const Json& alloc, const std::string& who) {
    Json info = lots_for(con, data_dir, company, key);
    if (!info["ok"].get<bool>()) {
        std::string error = info.value("error", std::string());
        throw ValidationError(error.empty() ? kNotFound : error);
    }
    Checked c = check_choice(info, alloc);
    const bool manual = !c.parts.empty();
    {
        std::lock_guard<std::mutex> hold(g_lock);
        const fs::path path = links_file(data_dir);
        auto current = util::read_json_state(path);
        // Valid JSON that is not an object would be lost by the rewrite: it
        // is set aside like a damaged file.
        if (current && !current->is_object()) util::keep_aside(path);
        Json all = (current && current->is_object()) ? std::move(*current) : Json::object();
        Json& mine = all[company];
        if (!mine.is_object()) mine = Json::object();
        if (manual)
            mine[key] = Json{{"alloc", c.parts},
                             {"qty", info["qty"]},
                             {"item", info["item"]},
                             {"vno", info["vno"]},
                             {"date", info["date"]},
                             {"by", who},
                             {"at", util::local_time_text("%Y-%m-%dT%H:%M:%S")}};
        else
            mine.erase(key);
        util::write_json_state(path, all);
    }
    util::records_changed();
    const double sale_qty = info["qty"].get<double>();
    return Json{{"ok", true},
                {"manual", manual},
                {"chosen", round_to(c.total, 3)},
                {"fifo", round_to(sale_qty - c.total, 3)}};
}

}  // namespace zandrel::gp
