// The totals of a quotation, the amount in words and the rupee text.
#include <cmath>
#include <cstdio>

#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::quotes {

namespace {

using util::truthy;
using util::member;

// Beyond this no quotation is a price, and whole rupees stop fitting the
// integers the words are spelt from.
constexpr double kLargest = 1e15;

// Refuses NaN, infinities and anything from 10^15 upwards in either direction. An empty item name
// selects the message about the quotation as a whole.
void check_amount(double v, const std::string& item) {
    if (!std::isfinite(v) || std::fabs(v) >= kLargest)
        throw ValidationError(item.empty() ? std::string("The amounts of this quotation are too large")
                                           : "The figures of item '" + item + "' are not a usable amount");
}

// Inter-state when both states are given and differ once trimmed and lower-cased.
bool inter_state(const Json& data, const std::string& company_state) {
    // When either state is unknown the sale counts as being within the state, so compute splits
    // the tax into CGST and SGST instead of charging IGST.
    const Json& party_state = member(data, "party_state");
    if (!truthy(party_state) || company_state.empty()) return false;
    return util::lower(util::trim(util::python_text(party_state))) != util::lower(util::trim(company_state));
}

// The text of a truthy value cut to `cut` code points (0: whole), else "".
std::string text_cut_to(const Json& v, std::size_t cut) {
    const std::string t = util::python_text_if_truthy(v);
    return cut ? util::cp_cut(t, cut) : t;
}

const char* const kOnes[] = {"",        "One",     "Two",       "Three",    "Four",     "Five",    "Six",
                             "Seven",   "Eight",   "Nine",      "Ten",      "Eleven",   "Twelve",  "Thirteen",
                             "Fourteen", "Fifteen", "Sixteen",  "Seventeen", "Eighteen", "Nineteen"};
const char* const kTens[] = {"", "", "Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety"};

// Spells 0 to 99; a larger n would index past the tables. 45 gives "Forty Five", 40 gives "Forty"
// without a trailing space, and 0 gives an empty text, which words_of avoids by calling only with
// counts above zero.
std::string two(long long n) {
    if (n < 20) return kOnes[n];
    std::string out = kTens[n / 10];
    if (n % 10) out += std::string(" ") + kOnes[n % 10];
    return out;
}

// Takes off the largest unit first and spells how many of it there are. 1234567 is 12 Lakh, 34
// Thousand, 5 Hundred and 67: "Twelve Lakh Thirty Four Thousand Five Hundred Sixty Seven".
std::string words_of(unsigned long long n) {
    if (n == 0) return "Zero";
    static const std::pair<unsigned long long, const char*> scale[] = {
        {10000000ULL, "Crore"}, {100000ULL, "Lakh"}, {1000ULL, "Thousand"}, {100ULL, "Hundred"}};
    std::vector<std::string> parts;
    for (const auto& [divisor, name] : scale) {
        if (n < divisor) continue;
        const unsigned long long count = n / divisor;
        n %= divisor;
        // Only the crore count can reach 100, because each later unit is counted on a remainder
        // below the previous one. It is then spelt by recursion: 15000000000 gives "One Thousand
        // Five Hundred Crore".
        parts.push_back((count >= 100 ? words_of(count) : two(static_cast<long long>(count))) + " " + name);
    }
    if (n > 0) parts.push_back(two(static_cast<long long>(n)));
    return util::join(parts, " ");
}

}  // namespace

// Computes each line, rounds it to paisa, and sums the rounded figures, so the subtotal and tax
// agree with the lines as shown. Two at 100.50 with 10% discount and 18% GST give an amount of
// 180.90 and a tax of 32.56; the sum 213.46 becomes a total of 213 with a round-off of -0.46.
QuoteTotals compute(const Json& data, const std::string& company_state) {
    QuoteTotals t;
    t.inter = inter_state(data, company_state);
    const Json& items = member(data, "items");
    // Missing or empty items are not an error here: the result simply has no lines, and save turns
    // that into its own message.
    if (truthy(items) && !items.is_array()) throw ValidationError("The items of a quotation must be a list");
    double amounts = 0, taxes = 0;
    if (items.is_array())
        for (const Json& it : items) {
            if (!it.is_object()) throw ValidationError("Each item of a quotation must be an object");
            // The figures are read before the row can be skipped, so text that is not a number is
            // refused even in a row without an item. A figure left out counts as 0.
            const double qty = detail::number_of(member(it, "qty"));
            const double rate = detail::number_of(member(it, "rate"));
            const double disc = detail::number_of(member(it, "disc"));
            const double gst = detail::number_of(member(it, "gst"));
            // A quantity that is not a number is refused below, not skipped.
            if (!truthy(member(it, "item")) || qty <= 0) continue;
            QuoteLine ln;
            ln.item = util::cp_cut(util::python_text(member(it, "item")), 120);
            // The limit is applied to the inputs here and again to the amount and tax further
            // down, because two figures within the limit can still multiply to one beyond it.
            for (double v : {qty, rate, disc, gst}) check_amount(v, ln.item);
            ln.desc = text_cut_to(member(it, "desc"), 200);
            ln.unit = text_cut_to(member(it, "unit"), 0);
            ln.qty = qty;
            ln.rate = rate;
            ln.disc = disc;
            ln.gst = gst;
            ln.amount = util::round_paisa((qty * rate) * (1 - disc / 100));
            // GST is charged on the discounted amount after it has been rounded, not on quantity
            // times rate.
            ln.tax = util::round_paisa((ln.amount * gst) / 100);
            check_amount(ln.amount, ln.item);
            check_amount(ln.tax, ln.item);
            amounts += ln.amount;
            taxes += ln.tax;
            t.lines.push_back(std::move(ln));
        }
    t.subtotal = util::round_paisa(amounts);
    t.tax = util::round_paisa(taxes);
    // Lines that each pass the limit can still add up beyond it, so the sum is checked before it
    // is rounded to rupees.
    check_amount(t.subtotal + t.tax, "");
    // Ties go to the even rupee: 212.50 becomes 212 and 213.50 becomes 214.
    t.total = util::round_half_even(t.subtotal + t.tax, 0);
    if (t.inter) {
        t.igst = t.tax;
    } else {
        t.cgst = util::round_paisa(t.tax / 2);
        // SGST is what CGST leaves rather than a second rounded half, so the two always add back
        // to the tax. With an odd paisa, such as a tax of 0.05, one part is 0.02 and the other
        // 0.03.
        t.sgst = util::round_paisa(t.tax - t.cgst);
    }
    // Keeps subtotal + tax + round_off equal to the total; it is negative when the total was
    // rounded down.
    t.round_off = util::round_paisa((t.total - t.subtotal) - t.tax);
    return t;
}

Json to_json(const QuoteTotals& t) {
    Json lines = Json::array();
    for (const auto& ln : t.lines)
        lines.push_back(Json{{"item", ln.item}, {"desc", ln.desc}, {"qty", ln.qty}, {"unit", ln.unit},
                             {"rate", ln.rate}, {"disc", ln.disc}, {"gst", ln.gst}, {"amount", ln.amount},
                             {"tax", ln.tax}});
    return Json{{"lines", lines},   {"subtotal", t.subtotal},   {"tax", t.tax},
                {"inter", t.inter}, {"cgst", t.cgst},           {"sgst", t.sgst},
                {"igst", t.igst},   {"round_off", t.round_off}, {"total", static_cast<long long>(t.total)}};
}

// Rounds to whole rupees before looking at the sign, so -0.4 is spelt "Zero" and not "Minus Zero".
// The range check comes first because the conversion to an integer needs a finite value that fits.
std::string words(double n) {
    if (!std::isfinite(n) || std::fabs(n) >= kLargest) throw ValidationError("The amount is too large to spell");
    const double whole = util::round_half_even(n, 0);
    if (whole < 0) return "Minus " + words_of(static_cast<unsigned long long>(-whole));
    return words_of(static_cast<unsigned long long>(whole));
}

// Holds the text to the same range as compute, so a stored figure that is not finite or is too
// large raises an error instead of being printed.
std::string amount_text(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= kLargest) throw ValidationError("The amount is too large to show");
    return util::indian_signed(v, 2);
}

}  // namespace zandrel::quotes
