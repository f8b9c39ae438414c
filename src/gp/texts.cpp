// Lot references and the texts the report, the CSV and the link messages
// share.
#include <cmath>

#include "gp/fifo_gp.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"

namespace zandrel::gp {

const std::vector<std::string> kSkipBases = {"Receipt Note",   "Delivery Note", "Sales Order",
                                             "Purchase Order", "Rejections In", "Rejections Out"};

// Pairs of code and displayed name. method_name searches them by code, so a method without an
// entry here shows an empty name in the report.
const std::vector<std::pair<std::string, std::string>> kMethods = {
    {"fifo", "FIFO (oldest purchase first)"}, {"last", "Last purchase rate"}, {"avg", "Moving average cost"}};

// The result is shared and const: several holders can point to one reference and none can change
// it.
LotRefPtr make_ref(std::string kind, std::string vno, std::string date, std::string party, std::string key) {
    return std::make_shared<const LotRef>(
        LotRef{std::move(kind), std::move(vno), std::move(date), std::move(party), std::move(key)});
}

// Ties go to the even digit: 0.125 with n = 2 gives 0.12, and 0.375 gives 0.38.
double round_to(double x, int n) {
    // Adding 0.0 turns a negative zero (before or after rounding) into zero.
    return util::round_half_even(x + 0.0, n) + 0.0;
}

std::string qty_text(double v) {
    const double r = round_to(v, 3);
    // Whole numbers leave here, so the zero stripping below cannot turn 100 into 1. 12.0004 rounds
    // to 12 and also ends here, while 12.5 goes on as 12.500 and is cut back to 12.5.
    if (r == std::floor(r)) return util::grouped(r, 0);
    std::string s = util::grouped(r, 3);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Reads at most the first ten characters, so a time after the date is ignored. Text that does not
// parse comes back whole and unchanged.
std::string dmy(std::string_view iso) {
    if (auto d = util::parse_iso(iso.substr(0, std::min<std::size_t>(10, iso.size())))) return util::to_dmy(*d);
    return std::string(iso);
}

std::string source_text(const LotRef* ref) {
    if (!ref || (ref->kind.empty() && ref->vno.empty() && ref->date.empty() && ref->party.empty() && ref->key.empty()))
        return "-";
    if (ref->kind == "Opening") return "opening stock";
    if (ref->kind == "Manual") return "rate typed by you";
    std::string out = ref->kind == "Return" ? "return" : "";
    // The voucher number stands for the lot, with the kind as fallback when it is empty; blank
    // pieces add no stray space.
    for (const std::string& piece : {ref->vno.empty() ? ref->kind : ref->vno, dmy(ref->date)}) {
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace zandrel::gp
