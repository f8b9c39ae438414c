// GST charged on sales and paid on purchases in a period, by tax head.
#include <array>

#include "compliance/compliance.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::compliance {

namespace {

constexpr std::array<const char*, 4> kHeads = {"cgst", "sgst", "igst", "cess"};

// The head a tax ledger's name says (blanks ignored), or nullptr for a
// ledger that is no GST ledger (TDS, round-off and the like).
const char* head_of(const std::string& ledger) {
    std::string name = util::lower(ledger);
    std::erase(name, ' ');
    static const std::pair<const char*, const char*> order[] = {
        {"igst", "igst"}, {"cgst", "cgst"}, {"sgst", "sgst"}, {"utgst", "sgst"}, {"cess", "cess"}};
    for (const auto& [text, head] : order)
        if (name.find(text) != std::string::npos) return head;
    return nullptr;
}

}  // namespace

Json gst_summary(util::sql::Db& con, const std::string& from, const std::string& to) {
    auto st = con.prepare(std::string("SELECT ledger, base_type, SUM(amount) FROM v_ledger_entries "
                                      "WHERE ledger IN (SELECT name FROM ledgers WHERE parent IN ") +
                          alerts::kTaxGroups + ") AND date BETWEEN ? AND ? GROUP BY ledger, base_type");
    st.args(from, to);
    std::map<std::string, double> output, input;
    for (const char* h : kHeads) output[h] = input[h] = 0.0;
    while (st.step()) {
        const char* head = head_of(st.is_null(0) ? "" : st.col_text(0));
        if (!head) continue;
        const std::string base = st.is_null(1) ? "" : st.col_text(1);
        const double amount = st.is_null(2) ? 0.0 : st.col_double(2);
        // Tax is credited on a sale and debited on a purchase; returns turn it round.
        if (base == "Sales" || base == "Credit Note") output[head] -= amount;
        else if (base == "Purchase" || base == "Debit Note") input[head] += amount;
    }
    auto heads = [](std::map<std::string, double>& side, double& sum) {
        Json h = Json::object();
        sum = 0.0;
        for (const char* k : kHeads) {
            const double v = util::round_half_even(side[k], 2);
            h[k] = v;
            sum += v;
        }
        return h;
    };
    double out_sum = 0, in_sum = 0;
    Json r = Json::object();
    r["output"] = heads(output, out_sum);
    r["input"] = heads(input, in_sum);
    r["output_total"] = util::round_half_even(out_sum, 2);
    r["input_total"] = util::round_half_even(in_sum, 2);
    r["net"] = util::round_half_even(out_sum - in_sum, 2);
    return r;
}

}  // namespace zandrel::compliance
