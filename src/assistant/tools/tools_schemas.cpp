// The tool table sent to the model and the table of Tally's native reports.
// Both are built once, at start-up, and only read afterwards.
#include <algorithm>

#include "assistant/tools/toolbox.hpp"

namespace zandrel::tools {

namespace {

// The double braces matter: a list of pairs that begin with a text becomes a JSON object, while
// the inner pair alone would become an array of two texts.
Json str() { return Json{{"type", "string"}}; }
Json str(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
// The shared definition of every from_date, to_date and as_of property.
Json date() { return str("YYYY-MM-DD"); }
Json of(const char* type) { return Json{{"type", type}}; }
Json of(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }
// The dispatch does not check these values: it reads them as plain text, so one outside the list
// still reaches the tool.
Json one_of(std::initializer_list<const char*> values) {
    Json e = Json::array();
    for (const char* v : values) e.push_back(v);
    return Json{{"type", "string"}, {"enum", e}};
}

using Props = std::vector<std::pair<const char*, Json>>;

// Assembles one element of the tool array. The names in props must be among those the tool's
// handler gives to Args, as other keys are refused there. `required` only informs the model; a
// missing argument is refused by text(name, true) or the has() test in the dispatch.
Json entry(const char* name, const char* description, const Props& props,
           std::initializer_list<const char*> required = {}) {
    // A default Json would be null; starting from object() gives a tool without parameters, such
    // as alerts, an empty object as its properties.
    Json p = Json::object();
    for (const auto& [k, v] : props) p[k] = v;
    Json schema{{"type", "object"}, {"properties", p}};
    if (required.size() > 0) {
        Json r = Json::array();
        for (const char* k : required) r.push_back(k);
        schema["required"] = r;
    }
    return Json{{"name", name}, {"description", description}, {"input_schema", schema}};
}

// Writes the reports into the description from kTallyReports, so a new row there shows up without
// editing this text. The first row reads LEDGER=Account of one ledger/party (vouchers + running
// balance) (needs ledger). Rows are parted by a semicolon, and BALANCESHEET, which needs nothing,
// ends after its text.
std::string open_report_description() {
    std::string d = R"(Set the intent to open Tally's own (native) report. Use when the user says 'open/show in Tally' ('Tally mein kholo/dikhao') or when the question is directly about a standard Tally report (ledger, day book, balance sheet, P&L, bills receivable, stock summary...). Reports: )";
    bool first = true;
    for (const auto& r : kTallyReports) {
        if (!first) d += "; ";
        first = false;
        d += r.key + "=" + r.desc;
        if (!r.needs.empty()) d += " (needs " + r.needs + ")";
    }
    return d;
}

// Runs while kToolSchemas is initialised and reads kTallyReports on the way, so that table must be
// complete before. The order of the pushes is the order of the array.
Json build_schemas() {
    // The allowed values of `report` come from the same rows as the description, so the two stay
    // in step.
    Json report_keys = Json::array();
    for (const auto& r : kTallyReports) report_keys.push_back(r.key);
    const std::string open_desc = open_report_description();

    Json t = Json::array();
    // The empty braces give no properties. The descriptions are raw strings, so quotes need no
    // escape, but a closing parenthesis directly followed by a double quote would end the text.
    t.push_back(entry("data_info", R"(Company, data date range, last sync, current FY, voucher types. Check once at the start if unsure about dates/FY.)", {}));
    // Both names are required here and in the dispatch. The handler also takes limit, with a
    // default of 8, which is not offered to the model.
    t.push_back(entry("find_names", R"(Find the real Tally name from a wrong/partial name (fuzzy). If the customer types 'abc', it finds 'ABC Traders'.)",
                      {{"kind", one_of({"ledger", "group", "item", "stock_group", "voucher_type", "cost_centre",
                                        "cost_category"})},
                       {"text", str()}},
                      {"kind", "text"}));
    t.push_back(entry("ledger_statement", R"(Account of one ledger/party: opening, every voucher, running balance, closing.)",
                      {{"ledger", str()}, {"from_date", date()}, {"to_date", date()}}, {"ledger"}));
    t.push_back(entry("group_summary", R"(Opening/debit/credit/closing of all ledgers under a group (Sundry Debtors, Indirect Expenses, Bank Accounts...).)",
                      {{"group", str()}, {"from_date", date()}, {"to_date", date()}}, {"group"}));
    // The default rule of the description in numbers: a bill of 10,000 paid 8 days after its date
    // is 3 days past the 5, so the rate is 2 - 3 x 0.01 = 1.97 % and the discount 197. A rate the
    // user gives in paise per Rs 100 per day is divided by 100, so 5 paise becomes cd_drop_per_day
    // 0.05.
    t.push_back(entry(
        "cash_discount_statement", R"(ONE party's bill-wise report: Bill No, Bill Date, Bill Amount, Receipt Amount adjusted FIFO (oldest bill first), Cash Discount (CD) auto-calculated, Balance. Use for any request about FIFO receipt adjustment, cash discount / CD / early payment discount per bill. Default CD rule: 2% if paid within 5 days, then 1 paisa per Rs 100 (0.01%) less for every extra day; pass the user's own numbers if they give different ones (X paise per Rs 100 per day = cd_drop_per_day X/100). Always present the returned dataset as a table.)",
        {{"settled_upto", str("YYYY-MM-DD: hisab done (settled) till this date - those bills are marked. Leave empty "
                              "to use the date saved for the party.")},
         {"party", str()},
         {"from_date", date()},
         {"to_date", date()},
         {"as_of", date()},
         {"cd_percent", of("number", "CD % within the CD days (default 2)")},
         {"cd_days", of("integer", "days from bill date that get the full CD (default 5)")},
         {"cd_drop_per_day", of("number", "CD % reduced per extra day, in percent (default 0.01 = 1 paisa per Rs 100)")}},
        {"party"}));
    t.push_back(entry("cost_centre_report", R"(Cost centre (branch / project / department / employee) wise income, expense and profit, from the cost centre allocations in Tally. A cost centre includes its sub cost centres. by: cost_centre (default) | cost_centre_parent | category | ledger_group | ledger | month | voucher. Filter by cost_centre, category, ledger or group (e.g. group='Indirect Expenses' for expenses only). Use for 'cost centre wise', 'branch wise / project wise kharcha', 'P&L of <cost centre>'.)",
                      {{"cost_centre", str()},
                       {"category", str()},
                       {"ledger", str()},
                       {"group", str()},
                       {"by", one_of({"cost_centre", "cost_centre_parent", "category", "ledger_group", "ledger", "month",
                                      "voucher"})},
                       {"from_date", date()},
                       {"to_date", date()}}));
    t.push_back(entry("gross_profit", R"(Gross profit report: bill_value (invoice incl. tax), sales_value (without tax), cost (average cost of the items sold), gross_profit, gp_pct. group_by: cost_centre (default) | cost_centre_parent | item | item_group | party | month | voucher. Sales returns (credit notes) are subtracted. Use for profit / margin / GP / 'kitna kamaya' per cost centre, salesman, branch, item or party. Filter by cost_centre, party or item.)",
                      {{"group_by", one_of({"cost_centre", "cost_centre_parent", "item", "item_group", "party", "month",
                                            "voucher"})},
                       {"cost_centre", str()},
                       {"party", str()},
                       {"item", str()},
                       {"from_date", date()},
                       {"to_date", date()},
                       {"top_n", of("integer")}}));
    // kind is required here but not by the handler, which would pass a missing one on as nullopt.
    // The schema states no default for detail and overdue_only; the dispatch settles both as
    // false.
    t.push_back(entry("outstanding", R"(Receivable (to receive from debtors) or payable (to pay creditors) - party-wise ageing summary, or bill-wise with detail=true. If a party is given, that party's bills.)",
                      {{"kind", one_of({"receivable", "payable"})},
                       {"party", str()},
                       {"as_of", date()},
                       {"detail", of("boolean")},
                       {"overdue_only", of("boolean")}},
                      {"kind"}));
    t.push_back(entry("sales_purchase", R"(Sales or purchase analysis (returns subtracted). group_by: party | item | item_group | month | day | voucher | party_group | state | voucher_type. For item-wise qty/rate use group_by=item.)",
                      {{"kind", one_of({"sales", "purchase"})},
                       {"from_date", date()},
                       {"to_date", date()},
                       {"group_by", one_of({"party", "item", "item_group", "month", "day", "voucher", "party_group",
                                            "state", "voucher_type"})},
                       {"party", str()},
                       {"item", str()},
                       {"top_n", of("integer")}},
                      {"kind"}));
    t.push_back(entry("profit_and_loss", R"(Approx P&L from Income/Expense heads (without stock adjustment). by=group or ledger.)",
                      {{"from_date", date()}, {"to_date", date()}, {"by", one_of({"group", "ledger"})}}));
    t.push_back(entry("trial_balance", R"(Trial balance on a date, primary group or ledger wise.)", {{"as_of", date()}, {"by", one_of({"group", "ledger"})}}));
    t.push_back(entry("stock_summary", R"(Stock items: inward/outward qty in the period and latest closing qty/rate/value. Filter by item or stock group.)",
                      {{"item", str()}, {"stock_group", str()}, {"from_date", date()}, {"to_date", date()}}));
    t.push_back(entry("live_ledger_balance", R"(Balance of one ledger DIRECTLY from Tally (current, no waiting for sync). Use when the user asks for 'abhi' / 'now', 'live', 'latest balance'.)", {{"ledger", str()}, {"as_of", date()}},
                      {"ledger"}));
    // 'No function above' depends on the place in the array: moving this entry changes which tools
    // it refers to. title is listed as required, though the dispatch falls back to 'Query result'
    // without one.
    t.push_back(entry("run_sql", R"(When no function above fits: one read-only SELECT query on SQLite. Schema is in the system prompt. Always use the v_ledger_entries / v_inventory_entries / v_bills views (cancelled/optional already removed).)", {{"sql", str()}, {"title", str()}}, {"sql", "title"}));
    {
        Json report{{"type", "string"}, {"enum", report_keys}};
        // Apart from report, the properties are the seven names the handler hands to texts().
        // Which of them a report needs is not part of the schema rules; it stands in the
        // description as '(needs ...)'.
        t.push_back(entry("open_tally_report", open_desc.c_str(),
                          {{"report", report},
                           {"ledger", str()},
                           {"group", str()},
                           {"item", str()},
                           {"stock_group", str()},
                           {"voucher_type", str()},
                           {"from_date", date()},
                           {"to_date", date()}},
                          {"report"}));
    }
    t.push_back(entry("payment_reminders", R"(Payment reminders to overdue parties: party-wise overdue amount, mobile, and a ready WhatsApp message. Use when the user asks to send reminders, who to remind about payment, or to make a WhatsApp message (e.g. 'reminder bhejo'). The screen link is added automatically.)",
                      {{"min_overdue_days", of("integer")}, {"min_amount", of("number")}, {"party", str()}}));
    // The property is date_ with the underscore, the name the handler checks for; a call with date
    // would be refused as an unexpected keyword.
    t.push_back(entry("daily_report", R"(MIS summary for today (or a given date): sales-purchase-receipt-payment for yesterday/month/FY, cash-bank, receivable/payable, overdue, bills due this week, negative stock. Use when the user asks for today's report ('aaj ki report'), 'MIS', or how the business is doing.)", {{"date_", str("YYYY-MM-DD, default today")}}));
    t.push_back(entry("alerts", R"(Errors/risks in the data: negative cash, duplicate entry, supplier bill entered twice, cash limit (40A(3)/269ST), credit limit, negative stock, sale without GST, GSTIN missing, future date. Use when the user asks about problems, alerts, errors or a check (e.g. 'kuch gadbad', 'galtiyan', 'check karo').)", {}));
    t.push_back(entry("draft_ledger", R"(DRAFT to create a new ledger (goes to Tally only after the user confirms). group = Tally group (Sundry Debtors, Sundry Creditors, Indirect Expenses...). opening_side: dr/cr.)",
                      {{"name", str()},
                       {"group", str()},
                       {"opening_balance", of("number")},
                       {"opening_side", one_of({"dr", "cr"})},
                       {"mobile", str()},
                       {"gstin", str()},
                       {"state", str()},
                       {"address", str()},
                       {"email", str()},
                       {"credit_days", of("integer")},
                       {"credit_limit", of("number")}},
                      {"name", "group"}));
    {
        // Schema of one element of lines. The entries under "properties" are pairs that start with
        // a text and so form an object; the three names after "required" are plain texts and form
        // an array.
        Json line{{"type", "object"},
                  {"properties", {{"ledger", str()}, {"side", one_of({"dr", "cr"})}, {"amount", of("number")}}},
                  {"required", {"ledger", "side", "amount"}}};
        // That debit and credit must agree is said only in the text, as the schema describes each
        // line by itself: a receipt of 1,000 needs dr lines adding up to 1,000 and cr lines adding
        // up to 1,000. date is a plain text here, with its format in the description.
        t.push_back(entry("draft_voucher", R"(DRAFT of an accounting voucher: Receipt, Payment, Contra, Journal, Sales/Purchase (without items), Credit/Debit Note. lines has each ledger's side (dr/cr) and amount; Debit total must equal Credit total. bill_mode (for the party ledger): new_ref (new sale/purchase, bill_name or reference = bill no), agst_ref (against a bill, give bill_name), fifo (automatically against old pending bills), on_account. date YYYY-MM-DD (default today).)",
                          {{"voucher_type", str()},
                           {"date", str()},
                           {"narration", str()},
                           {"lines", Json{{"type", "array"}, {"items", line}}},
                           {"bill_mode", one_of({"new_ref", "agst_ref", "fifo", "on_account"})},
                           {"bill_name", str()},
                           {"voucher_number", str()},
                           {"reference", str()}},
                          {"voucher_type", "lines"}));
    }
    // Needs the dataset_id of an earlier result. As described, three rows for centre A with 100
    // and 50 in one month and 30 in the next become one row A with 150, 30 and a Total of 180.
    t.push_back(entry("pivot", R"(Cross-tab (2-way table) of an earlier result: rows = one column's values, one column for each value of another column (e.g. month), cell = SUM of a number column, plus a Total column. Use for any 'X wise and month wise' / 'X vs Y' question, e.g. cost centre x month: cost_centre_report(by='voucher', ...) then pivot(rows='cost_centre', columns='month', values='credit'). columns='month' works on any result that has a date column. Then present the pivot dataset.)",
                      {{"dataset_id", str()}, {"rows", str()}, {"columns", str()}, {"values", str()}, {"title", str()}},
                      {"dataset_id", "rows", "columns", "values"}));
    // y is an array even for a single column, because text_list() in the dispatch refuses a bare
    // text.
    t.push_back(entry("present", R"(Which result table (and chart) to show the user. Always call this before the final answer. chart: none | bar | line | pie. x = label column, y = number columns.)",
                      {{"dataset_id", str()},
                       {"title", str()},
                       {"chart", one_of({"none", "bar", "line", "pie"})},
                       {"x", str()},
                       {"y", Json{{"type", "array"}, {"items", str()}}}},
                      {"dataset_id"}));
    return t;
}

}  // namespace

// Has to stay above kToolSchemas: globals of one source file are initialised in the order of their
// definition, and build_schemas() reads this table. What a row names as needed should be a
// property of open_tally_report, or the model has no way to supply it.
const std::vector<TallyReport> kTallyReports{
    {"LEDGER", "Ledger Vouchers", "ledger", "Account of one ledger/party (vouchers + running balance)"},
    {"LEDGEROUTSTANDING", "Ledger Outstandings", "ledger", "Pending bills of one party"},
    {"GROUPSUMMARY", "Group Summary", "group", "Balances of the ledgers in a group"},
    {"GROUPVOUCHERS", "Group Vouchers", "group", "All vouchers of a group"},
    {"GROUPOUTSTANDING", "Group Outstandings", "group", "Outstanding of a group (like Sundry Debtors)"},
    {"BILLSRECEIVABLE", "Bills Receivable", "", "All receivable bills"},
    {"BILLSPAYABLE", "Bills Payable", "", "All payable bills"},
    {"STOCKITEM", "Stock Vouchers", "item", "Movement of one stock item"},
    {"STOCKGROUP", "Stock Group Summary", "stock_group", "Summary of a stock group"},
    {"STOCKSUMMARY", "Stock Summary", "", "Full stock summary"},
    {"BALANCESHEET", "Balance Sheet", "", "Balance Sheet"},
    {"PROFITLOSS", "Profit and Loss", "", "Profit & Loss A/c"},
    {"TRIALBALANCE", "Trial Balance", "", "Trial Balance"},
    {"DAYBOOK", "Day Book", "", "Day Book (all vouchers)"},
    {"VOUCHERREGISTER", "Voucher Register", "voucher_type", "Register of a voucher type (Sales/Purchase/...)"},
};

// Global initialisers in other source files must not rely on it, since the order of initialisation
// between files is not fixed.
const Json kToolSchemas = build_schemas();

bool is_tool(std::string_view name) {
    // The empty test comes first because name[0] on an empty string_view is undefined. A leading
    // '_' is refused whatever the table holds.
    if (name.empty() || name[0] == '_') return false;
    const Json& t = kToolSchemas;
    // get_ref compares without copying and would throw if the name were not a text; entry() writes
    // a text into each element.
    return std::any_of(t.begin(), t.end(), [&](const Json& e) { return e["name"].get_ref<const std::string&>() == name; });
}

}  // namespace zandrel::tools
