// The web quick-entry form: an entry with the phone's fields becomes a draft
// of the draft store through the conversion and the posting pipeline's
// preview; and the last rate of an item for a party.
#include "core/app_context.hpp"
#include "entries/entries.hpp"
#include "mobile/phone_entries.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"

namespace zandrel::mobile {

std::string main_company(core::AppContext& app) {
    try {
        return pick_main_company(app, settings(), CompanyText::kDisplay);
    } catch (const std::exception&) {
        // No main company is an answer of its own: the entry's company was
        // picked already, and settings_for then keeps every setting for it.
        return "";
    }
}

Json quick_draft(core::AppContext& app, const std::string& comp, const Json& e) {
    if (!e.is_object()) throw EntryTypeError("the entry must be an object");
    const std::string main = main_company(app);
    Json entry = e;
    entry["_src"] = "Kivo AI";
    Json voucher;
    {
        Db con = store::connect(comp, true);
        voucher = to_voucher(con, entry, settings_for(comp, main));
    }
    Json payload = Json::object();
    payload["source"] = "Kivo AI form";
    payload["company"] = comp;
    payload["vouchers"] = Json::array({voucher});
    Json res = posting::preview(posting::host_of(app), payload, comp, true);

    Json row = Json::object();
    if (auto it = res.find("rows"); it != res.end() && it->is_array() && !it->empty()) row = it->back();
    if (!row.is_object()) row = Json::object();
    auto display_member = [&](const Json& o, const char* k) {
        auto it = o.find(k);
        return it == o.end() || it->is_null() ? std::string() : util::display_text(*it);
    };
    if (display_member(row, "status") != "ok") {
        std::vector<std::string> names;
        if (auto it = row.find("missing"); it != row.end() && it->is_array())
            for (const auto& m : *it)
                if (m.is_object()) names.push_back(display_member(m, "kind") + " '" + display_member(m, "name") + "'");
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        if (!joined.empty())
            throw EntryError("Not found in Tally: " + joined + " - check the name, or create it in Tally (New ledger tab)");
        std::string message = display_member(row, "message");
        throw EntryError(message.empty() ? "Could not prepare the entry" : message);
    }
    // Many newer drafts made meanwhile can push this one out of the store.
    auto d = entries::draft_store().get(display_member(row, "draft_id"));
    if (!d) throw EntryError("The draft expired - please try again");
    return entries::public_view(*d);
}

Json last_rate(const std::string& comp, const std::string& item, const std::string& party, const std::string& kind) {
    Db con = store::connect(comp, true);
    const std::string base = kind == "purchase" ? "Purchase" : "Sales";
    Json out = Json::object();
    out["ok"] = true;
    out["rate"] = nullptr;
    out["date"] = nullptr;
    {
        auto st = con.prepare(
            "SELECT rate, date FROM v_inventory_entries WHERE item=? AND party=? AND base_type=? ORDER BY date DESC "
            "LIMIT 1");
        st.args(item, party, base);
        if (st.step()) {
            out["rate"] = st.is_null(0) ? Json(nullptr) : Json(st.col_double(0));
            out["date"] = st.is_null(1) ? Json(nullptr) : Json(st.col_text(1));
        }
    }
    out["stock"] = nullptr;
    out["unit"] = "";
    auto st = con.prepare("SELECT closing_qty, unit FROM stock_items WHERE name=?");
    st.args(item);
    if (st.step()) {
        out["stock"] = st.is_null(0) ? Json(nullptr) : Json(st.col_double(0));
        out["unit"] = st.is_null(1) ? std::string() : st.col_text(1);
    }
    return out;
}

}  // namespace zandrel::mobile
