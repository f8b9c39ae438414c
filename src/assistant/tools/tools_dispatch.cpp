// The one dispatch table: a tool call's input object bound by name to the
// tool's parameters, with the defaults of each tool.
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "assistant/tools/tools_receivables.hpp"

namespace zandrel::tools {

namespace {

// The input of one call, checked against the tool's parameter names.
class Args {
public:
    // Binds input_ to the given object, or to the shared empty one when the model sent null, so a
    // call without input counts as a call with no arguments. Nothing is copied, so an Args must
    // not outlive the input it was built from.
    Args(const std::string& tool, const Json& input, std::initializer_list<const char*> params)
        : tool_(tool), input_(input.is_null() ? empty() : input) {
        if (!input_.is_object()) throw ToolArgumentError(tool_ + "() arguments must be an object");
        std::set<std::string> known(params.begin(), params.end());
        // The first unknown key ends the call, so a misspelt optional argument is reported instead
        // of silently giving way to its default.
        for (auto it = input_.begin(); it != input_.end(); ++it)
            if (!known.count(it.key()))
                throw ToolArgumentError(tool_ + "() got an unexpected keyword argument '" + it.key() + "'");
    }

    bool has(const char* name) const { return input_.contains(name); }
    // The value as the model sent it; null when left out.
    Json raw(const char* name) const {
        // Uses find() because reading a missing key through operator[] on a const Json is
        // undefined behaviour.
        auto it = input_.find(name);
        return it == input_.end() ? Json() : *it;
    }

    // A text; nullopt when left out or null. `required`: leaving it out is an
    // argument error (a null still reaches the tool, which refuses it itself).
    std::optional<std::string> text(const char* name, bool required = false) const {
        auto it = input_.find(name);
        if (it == input_.end()) {
            if (required) missing(name);
            return std::nullopt;
        }
        if (it->is_null()) return std::nullopt;
        if (!it->is_string()) wrong(name, "a string");
        return it->get<std::string>();
    }
    // The default replaces a left-out value and a null; an empty text sent by the model is kept.
    std::string text_or(const char* name, const std::string& dflt) const { return text(name).value_or(dflt); }

    double number(const char* name, double dflt) const {
        auto it = input_.find(name);
        if (it == input_.end() || it->is_null()) return dflt;
        // Tested before is_number(), which is false for a boolean; without this step true would be
        // refused instead of counting as 1.0.
        if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
        if (!it->is_number()) wrong(name, "a number");
        return it->get<double>();
    }

    // Leaves the default to the caller: nullopt means left out or null, so a given 0 stays
    // distinct from no value.
    std::optional<std::int64_t> integer(const char* name) const {
        auto it = input_.find(name);
        if (it == input_.end() || it->is_null()) return std::nullopt;
        if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
        if (it->is_number_integer()) return it->get<std::int64_t>();
        if (it->is_number_float()) {
            // A whole-number argument given with a fraction (2.7) is cut
            // toward zero, as the model may well send it.
            double d = std::trunc(it->get<double>());
            // Casting a double outside the int64 range is undefined, so the limits sit just inside
            // 2^63 (about 9.22e18). 1e19, a NaN and an infinity fail the test and fall through to
            // wrong().
            if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
        }
        wrong(name, "an integer");
    }
    std::int64_t integer_or(const char* name, std::int64_t dflt) const { return integer(name).value_or(dflt); }

    bool boolean(const char* name, bool dflt) const {
        auto it = input_.find(name);
        if (it == input_.end() || it->is_null()) return dflt;
        if (it->is_boolean()) return it->get<bool>();
        // 0 is false and other integers are true. A float such as 1.0 or a text such as "true"
        // goes on to wrong().
        if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
        wrong(name, "a boolean");
    }

    std::optional<std::vector<std::string>> text_list(const char* name) const {
        auto it = input_.find(name);
        // nullopt stands for no list; a given [] passes the loop and comes back as an empty
        // vector, so the tool can tell the two apart.
        if (it == input_.end() || it->is_null()) return std::nullopt;
        if (!it->is_array()) wrong(name, "a list of strings");
        std::vector<std::string> out;
        for (const auto& v : *it) {
            if (!v.is_string()) wrong(name, "a list of strings");
            out.push_back(v.get<std::string>());
        }
        return out;
    }

    // The given values of these text names, as an object (for the native
    // report request).
    Json texts(std::initializer_list<const char*> names) const {
        Json o = Json::object();
        for (const char* n : names) {
            // Goes through text(), so a value of the wrong type throws here, while left-out and
            // null names simply get no key in the result.
            auto v = text(n);
            if (v) o[n] = *v;
        }
        return o;
    }

private:
    // input_ may refer to this object for the whole life of an Args, so it has to be static; a
    // local or temporary would be gone too early.
    static const Json& empty() {
        static const Json e = Json::object();
        return e;
    }
    [[noreturn]] void missing(const char* name) const {
        throw ToolArgumentError(tool_ + "() missing 1 required positional argument: '" + name + "'");
    }
    [[noreturn]] void wrong(const char* name, const char* what) const {
        throw ToolArgumentError(tool_ + "() argument '" + name + "' must be " + what);
    }

    std::string tool_;
    const Json& input_;
};

using Handler = std::function<Json(Toolbox&, const std::string&, const Json&)>;

// Built on the first call and shared by later ones; C++ runs this initialisation once even when
// threads race for it. The lambdas capture nothing, so the state of a call lives in the Toolbox,
// name and input passed to them. A new tool needs a key and parameter names that agree with its
// entry in kToolSchemas.
const std::unordered_map<std::string, Handler>& table() {
    static const std::unordered_map<std::string, Handler> t{
        {"data_info", [](Toolbox& tb, const std::string& n, const Json& in) {
             // Not read afterwards; constructing it is what refuses an argument given to this
             // tool.
             Args a(n, in, {});
             return tb.data_info();
         }},
        {"find_names", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"kind", "text", "limit"});
             // Read into locals in this order because C++ leaves the evaluation order of function
             // arguments open; with both missing, the error reliably names 'kind'.
             auto kind = a.text("kind", true);
             auto text = a.text("text", true);
             return tb.find_names(kind.value_or(""), text, a.integer_or("limit", 8));
         }},
        {"ledger_statement", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"ledger", "from_date", "to_date"});
             return ledger_statement(tb, a.text("ledger", true), a.text("from_date"), a.text("to_date"));
         }},
        {"group_summary", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"group", "from_date", "to_date"});
             return group_summary(tb, a.text("group", true), a.text("from_date"), a.text("to_date"));
         }},
        {"cash_discount_statement", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"settled_upto", "party", "from_date", "to_date", "as_of", "cd_percent", "cd_days",
                            "cd_drop_per_day"});
             // The defaults 2.0, 5 and 0.01 are also quoted in this tool's schema description, so
             // a change here needs the same change there.
             return cash_discount_statement(tb, a.text("party", true), a.text("from_date"), a.text("to_date"),
                                            a.number("cd_percent", 2.0), a.integer_or("cd_days", 5),
                                            a.number("cd_drop_per_day", 0.01), a.text("as_of"),
                                            a.text("settled_upto"));
         }},
        {"cost_centre_report", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"cost_centre", "category", "ledger", "group", "by", "from_date", "to_date"});
             // The order follows the tool's signature, not the list above: `by` comes second. The
             // arguments are all optional texts, so the compiler would not notice two of them
             // swapped.
             return cost_centre_report(tb, a.text("cost_centre"), a.text("by"), a.text("category"), a.text("ledger"),
                                       a.text("group"), a.text("from_date"), a.text("to_date"));
         }},
        {"gross_profit", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"group_by", "cost_centre", "party", "item", "from_date", "to_date", "top_n"});
             // top_n has no default in this table: when left out it reaches the tool as nullopt.
             return gross_profit(tb, a.text("group_by"), a.text("from_date"), a.text("to_date"), a.text("cost_centre"),
                                 a.text("party"), a.text("item"), a.integer("top_n"));
         }},
        {"outstanding", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"kind", "party", "as_of", "detail", "overdue_only"});
             return outstanding(tb, a.text("kind"), a.text("party"), a.text("as_of"), a.boolean("detail", false),
                                a.boolean("overdue_only", false));
         }},
        {"sales_purchase", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"kind", "from_date", "to_date", "group_by", "party", "item", "top_n"});
             return sales_purchase(tb, a.text("kind"), a.text("from_date"), a.text("to_date"), a.text("group_by"),
                                   a.text("party"), a.text("item"), a.integer("top_n"));
         }},
        {"profit_and_loss", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"from_date", "to_date", "by"});
             return profit_and_loss(tb, a.text("from_date"), a.text("to_date"), a.text("by"));
         }},
        {"trial_balance", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"as_of", "by"});
             return trial_balance(tb, a.text("as_of"), a.text("by"));
         }},
        {"stock_summary", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"item", "stock_group", "from_date", "to_date"});
             return stock_summary(tb, a.text("item"), a.text("stock_group"), a.text("from_date"), a.text("to_date"));
         }},
        {"live_ledger_balance", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"ledger", "as_of"});
             return tb.live_ledger_balance(a.text("ledger", true).value_or(""), a.text("as_of"));
         }},
        {"run_sql", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"sql", "title"});
             return tb.run_sql(a.text("sql", true).value_or(""), a.text_or("title", "Query result"));
         }},
        {"open_tally_report", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"report", "ledger", "group", "item", "stock_group", "voucher_type", "from_date", "to_date"});
             auto report = a.text("report", true);
             // report is already checked when texts() gathers the remaining names, so only those
             // given as text become keys of the request.
             return tb.open_tally_report(report.value_or(""), a.texts({"ledger", "group", "item", "stock_group",
                                                                        "voucher_type", "from_date", "to_date"}));
         }},
        {"payment_reminders", [](Toolbox& tb, const std::string& n, const Json& in) -> Json {
             Args a(n, in, {"min_overdue_days", "min_amount", "party"});
             // 30 days and an amount of 1 apply when left out. A given 0 is kept for the days, but
             // payment_reminders turns an amount of 0 into 1.
             return payment_reminders(tb, a.integer("min_overdue_days").value_or(30), a.number("min_amount", 1),
                                      a.text("party"));
         }},
        {"daily_report", [](Toolbox& tb, const std::string& n, const Json& in) -> Json {
             Args a(n, in, {"date_"});
             return daily_report(tb, a.text("date_"));
         }},
        {"alerts", [](Toolbox& tb, const std::string& n, const Json& in) -> Json {
             Args a(n, in, {});
             return tb.alerts();
         }},
        {"draft_ledger", [](Toolbox& tb, const std::string& n, const Json& in) -> Json {
             Args a(n, in, {"name", "group", "opening_balance", "opening_side", "mobile", "gstin", "state", "address",
                            "email", "credit_days", "credit_limit"});
             entries::LedgerRequest r;
             r.name = a.text("name", true);
             r.group = a.text("group", true);
             r.opening_balance = a.number("opening_balance", 0);
             r.opening_side = a.text_or("opening_side", "dr");
             r.mobile = a.text_or("mobile", "");
             r.gstin = a.text_or("gstin", "");
             r.state = a.text_or("state", "");
             r.address = a.text_or("address", "");
             r.email = a.text_or("email", "");
             r.credit_days = a.integer_or("credit_days", 0);
             r.credit_limit = a.number("credit_limit", 0);
             // The numbers above are already normalised, so the value as sent is passed along too:
             // credit_days 30.5 becomes 30 in r.credit_days, while typed_text() receives 30.5.
             // Calling in.value() needs an object; a null input cannot get this far, as it has
             // already failed on the missing name.
             r.credit_days_typed = entries::typed_text(in.value("credit_days", Json()));
             r.credit_limit_typed = entries::typed_text(in.value("credit_limit", Json()));
             return tb.draft_ledger(r);
         }},
        {"draft_voucher", [](Toolbox& tb, const std::string& n, const Json& in) -> Json {
             Args a(n, in, {"voucher_type", "lines", "date", "narration", "bill_mode", "bill_name", "voucher_number",
                            "reference"});
             entries::VoucherRequest r;
             r.voucher_type = a.text("voucher_type", true);
             // text() would refuse an array, so presence is tested here with the wording of
             // Args::missing(), which is private. A null counts as present and is handed on.
             if (!a.has("lines")) throw ToolArgumentError(n + "() missing 1 required positional argument: 'lines'");
             r.lines = a.raw("lines");
             r.date = a.text("date");
             // A left-out narration gets the default, but an explicit null is handed on as null.
             r.narration = a.has("narration") ? a.raw("narration") : Json("");
             r.bill_mode = a.text("bill_mode");
             // raw() applies no type check, so a number sent as a bill name, such as 101, gets
             // through where text() would throw; a left-out value becomes null.
             r.bill_name = a.raw("bill_name");
             r.voucher_number = a.raw("voucher_number");
             r.reference = a.raw("reference");
             return tb.draft_voucher(r);
         }},
        {"pivot", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"dataset_id", "rows", "columns", "values", "title"});
             auto id = a.text("dataset_id", true);
             auto rows = a.text("rows", true);
             auto cols = a.text("columns", true);
             auto vals = a.text("values", true);
             return tb.pivot(id.value_or(""), rows.value_or(""), cols.value_or(""), vals.value_or(""), a.text("title"));
         }},
        {"present", [](Toolbox& tb, const std::string& n, const Json& in) {
             Args a(n, in, {"dataset_id", "title", "chart", "x", "y"});
             auto id = a.text("dataset_id", true);
             return tb.present(id.value_or(""), a.text("title"), a.text_or("chart", "none"), a.text("x"),
                               a.text_list("y"));
         }},
    };
    return t;
}

}  // namespace

Json Toolbox::run(const std::string& name, const Json& input) {
    // Asks the schema table first, so a handler without a schema entry cannot be called, and names
    // starting with '_' are turned away there.
    if (!is_tool(name)) throw NotATool("no tool named '" + name + "'");
    const auto& t = table();
    auto it = t.find(name);
    // Covers a name that has a schema entry but no handler; without this test the next line would
    // dereference end().
    if (it == t.end()) throw NotATool("no tool named '" + name + "'");
    return it->second(*this, name, input);
}

}  // namespace zandrel::tools
