// Reminder settings, the reminder store and the plan of one company's
// reminders, on a small company copy made by hand.
#include <gtest/gtest.h>

#include <fstream>

#include "receivables/books.hpp"
#include "reminders/autoremind.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace ar = zandrel::autoremind;
using zandrel::Json;
using zandrel::ValidationError;

namespace {

// Gives the text of the ValidationError. "(no error)" makes a refusal that did not happen visible
// in the failed comparison. Other exceptions pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(no error)";
}

std::string slurp(const std::filesystem::path& p) { return zandrel::util::read_file(p).value_or("(missing)"); }

// The result refers into s, so s must outlive it. A temporary such as ar::defaults() works only
// when the result is used within the same expression. A missing key throws instead of giving a
// null that could compare equal by accident.
const Json& stage_of(const Json& s, const std::string& key) {
    for (const auto& st : s["stages"])
        if (st["key"] == key) return st;
    throw std::runtime_error("no stage " + key);
}

}  // namespace

TEST(ReminderSettings, DefaultsWithoutFileAndFromBrokenFiles) {
    zandrel::testing::Books b;
    Json s = ar::settings();
    // Counts the top-level keys, so a new setting has to be added here as well as to the defaults.
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["summary_email"], true);
    EXPECT_EQ(s["days"], Json::array({"mon", "tue", "wed", "thu", "fri", "sat"}));
    EXPECT_EQ(s["time"], "10:30");
    EXPECT_EQ(s["end_time"], "19:00");
    EXPECT_EQ(s["mode"], "approval");
    const Json& r1 = stage_of(s, "r1");
    EXPECT_EQ(r1["text"],
              "Dear {party},\nThis is a friendly reminder from {company} that \u20b9{amount} is pending on "
              "{bill_count} bill(s) (oldest {overdue_days} days past due).\n{bill_lines}\nKindly make the payment at "
              "the earliest. If already paid, please ignore this message.\nThank you.\n{company}{footer}");
    // Comparing the dump pins the order of the keys as well as their values. The text goes through
    // Json's own dump so that its line breaks are escaped in the same way.
    EXPECT_EQ(r1.dump(), R"({"key":"r1","day":7,"label":"Reminder 1","on":true,"channel":"both","statement":false,)"
                         R"("subject":"Payment reminder - {company}","text":)" + Json(r1["text"]).dump() + "}");
    // The repeating stage has an interval in place of a day of its own; stage_for works out its
    // start from the stages before it.
    EXPECT_EQ(stage_of(s, "rep")["every"], 15);
    EXPECT_FALSE(stage_of(s, "rep").contains("day"));

    // Text that is no JSON, an empty file, JSON behind a byte order mark and JSON that is not an
    // object all give the complete defaults. The "enabled": true behind the mark must not get
    // through.
    for (const std::string& bytes : {std::string("not json"), std::string(""), std::string("\xEF\xBB\xBF{\"enabled\": true}"),
                                    std::string("[1, 2]")}) {
        b.dir.write("data/auto_reminders.json", bytes);
        EXPECT_EQ(ar::settings(), ar::defaults()) << bytes;
    }
    // Stored stages in another order, one missing, one unknown, one without a
    // subject: six stages in the fixed order, gaps filled from the defaults.
    b.dir.write("data/auto_reminders.json",
                R"({"enabled": true, "time": null, "extra": 1, "stages": [{"key": "r2", "day": 16, "subject": "S2"},)"
                R"( {"key": "zz"}, 5, {"key": "pre", "label": "Early", "x": 1}, {"key": "pre", "label": "Earlier"}]})");
    s = ar::settings();
    EXPECT_EQ(s["enabled"], true);
    // Only absent keys are filled from the defaults. A stored null stays as it is when read.
    EXPECT_TRUE(s["time"].is_null());
    EXPECT_FALSE(s.contains("extra"));
    ASSERT_EQ(s["stages"].size(), 6u);
    EXPECT_EQ(s["stages"][0]["label"], "Earlier");
    EXPECT_FALSE(s["stages"][0].contains("x"));  // the later of two equal keys wins whole
    // The fixed order is pre, due, r1, r2, r3, rep, so index 3 is r2 with its stored day and index
    // 4 is r3, which the file lacks and which comes whole from the defaults.
    EXPECT_EQ(s["stages"][3]["day"], 16);
    EXPECT_EQ(s["stages"][3]["subject"], "S2");
    EXPECT_EQ(s["stages"][4]["subject"], "Overdue payment of \u20b9{amount} - {company}");
    // A stored null time must be fixed by the next save.
    EXPECT_EQ(error_of([] { ar::save_settings(Json::object()); }), "Time must be like 10:30");
}

TEST(ReminderSettings, SaveNormalisesAndWritesTheWholeFile) {
    zandrel::testing::Books b;
    Json posted = {{"enabled", "false"},
                   {"time", " 9:05 "},
                   {"days", {"sun", "mon", "mon", "xyz"}},
                   {"min_amount", "750.5"},
                   {"gap_days", 7.9},
                   {"max_per_month", 0},
                   {"alert_from_day", 5000},
                   {"hold_after_payment", "-0.5"},
                   {"groups", {"  ", "Sundry Debtors", 5, " Retail "}},
                   {"companies", {{"A", nullptr}, {"B", {{"enabled", 0}, {"other", 1}}}}},
                   {"footer", std::string(700, 'f')},
                   {"not_a_key", 1},
                   {"stages", {{{"key", "r1"}, {"day", "5"}, {"text", "  Hi {party}  "}, {"subject", ""}},
                               {{"key", "rep"}, {"every", 0}},
                               {{"label", "no key"}},
                               "not a stage"}}};
    Json s = ar::save_settings(posted);
    // The string "false" is not empty and so counts as true. Only the JSON value false, as in the
    // second save below, switches the reminders off.
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["time"], "09:05");
    // Unknown names and repeats are dropped and the rest put in week order, so sun, mon, mon, xyz
    // becomes mon, sun.
    EXPECT_EQ(s["days"], Json::array({"mon", "sun"}));
    EXPECT_EQ(s["min_amount"].dump(), "750.5");
    // 7.9 is cut to 7, not rounded to 8. The dump shows that it is stored as an integer, since a
    // double would read 7.0.
    EXPECT_EQ(s["gap_days"].dump(), "7");
    // Numbers outside their range are moved to the nearest limit, not refused: 0 becomes 1 here,
    // 5000 becomes 3650 and -0.5 becomes 0 below.
    EXPECT_EQ(s["max_per_month"], 1);
    EXPECT_EQ(s["alert_from_day"], 3650);
    EXPECT_EQ(s["hold_after_payment"], 0);
    EXPECT_EQ(s["default_credit_days"].dump(), "30");
    // Blank names are dropped and the number 5 becomes text, but " Retail " keeps its spaces:
    // trimming is used only to find the blank ones.
    EXPECT_EQ(s["groups"], Json::array({"Sundry Debtors", "5", " Retail "}));
    // A company without a usable entry counts as enabled. Only the enabled flag of an entry is
    // kept, as a real boolean.
    EXPECT_EQ(s["companies"].dump(), R"({"A":{"enabled":true},"B":{"enabled":false}})");
    EXPECT_EQ(s["footer"], std::string(600, 'f'));
    EXPECT_EQ(stage_of(s, "r1")["day"], 5);
    EXPECT_EQ(stage_of(s, "r1")["text"], "Hi {party}");
    // An empty subject is stored as posted, while an empty message text is refused.
    EXPECT_EQ(stage_of(s, "r1")["subject"], "");
    EXPECT_EQ(stage_of(s, "rep")["every"], 1);
    // A stage that was not posted keeps its values. The posted entries without a key and the plain
    // string are passed over without an error.
    EXPECT_EQ(stage_of(s, "r2"), stage_of(ar::defaults(), "r2"));
    EXPECT_FALSE(s.contains("not_a_key"));

    std::string bytes = slurp(ar::settings_file());
    // The file is the returned settings in this exact form: an indent of one space, no line break
    // at the end and the rupee sign written as itself.
    EXPECT_EQ(bytes, zandrel::util::dump(s, zandrel::util::kIndent1));
    EXPECT_EQ(bytes.substr(0, 16), "{\n \"enabled\": tr");
    EXPECT_NE(bytes.back(), '\n');
    EXPECT_NE(bytes.find("\u20b9"), std::string::npos);
    // Reading the file back changes nothing, so a saved file is already in the form that
    // settings() gives.
    EXPECT_EQ(ar::settings(), s);

    // Only `enabled`: everything else kept, stages untouched.
    Json again = ar::save_settings({{"enabled", false}});
    EXPECT_EQ(again["enabled"], false);
    EXPECT_EQ(again["min_amount"], 750.5);
    EXPECT_EQ(again["stages"], s["stages"]);
}

TEST(ReminderSettings, RefusalsInTheOrderOfTheChecks) {
    zandrel::testing::Books b;
    // Creates the file first, so that the comparison at the end is between real contents and not
    // between two "(missing)" texts.
    ar::save_settings({{"footer", "kept"}});
    const std::string before = slurp(ar::settings_file());
    const std::string use_only =
        " - use only {party} {company} {amount} {total} {bill_count} {oldest_days} {overdue_days} {due_date} "
        "{bill_lines} {footer}";
    // Wraps the fields into a post with the single stage r1. fields is a copy, so adding the key
    // does not touch the caller's value.
    auto st = [](Json fields) {
        fields["key"] = "r1";
        return Json{{"stages", Json::array({fields})}};
    };
    struct Case {
        Json posted;
        std::string message;
    };
    // Each post breaks one rule on top of the stored defaults, or two rules to show which is
    // reported. With both times wrong, "time" wins over "end_time". An end time of 10:30 equals
    // the stored time and is refused, as it must be later. Stage messages use the posted label,
    // "First", when there is one. Switching a stage off spares it neither the empty-text check nor
    // the check for equal days: r1 on day 15 collides with r2.
    const std::vector<Case> cases = {
        {{{"time", "24:00"}}, "Time must be like 10:30"},
        {{{"time", "9:5"}}, "Time must be like 10:30"},
        {{{"time", "9.30"}}, "Time must be like 10:30"},
        {{{"end_time", "7:00"}, {"time", "24:00"}}, "Time must be like 10:30"},
        {{{"end_time", "25:00"}}, "Last time must be like 10:30"},
        {{{"end_time", "10:30"}}, "'Not after' time must be later than the reminder time"},
        {{{"mode", "Auto"}}, "Mode must be approval or auto"},
        {{{"min_amount", "abc"}}, "'min amount' must be a number"},
        {{{"gap_days", nullptr}}, "'gap days' must be a number"},
        {{{"max_per_month", Json::array()}}, "'max per month' must be a number"},
        {st({{"channel", "sms"}}), "Reminder 1: channel must be email, whatsapp or both"},
        {st({{"label", "First"}, {"channel", "sms"}}), "First: channel must be email, whatsapp or both"},
        {{{"stages", {{{"key", "pre"}, {"day", -31}}}}}, "Before due: day must be between -30 and 365"},
        {st({{"day", 366}}), "Reminder 1: day must be between -30 and 365"},
        {st({{"text", "   "}}), "Reminder 1: message is empty"},
        {st({{"on", false}, {"text", ""}}), "Reminder 1: message is empty"},
        {st({{"text", "Hi {name}"}}), "Reminder 1 message: unknown or broken placeholder 'name'" + use_only},
        {st({{"subject", "{0}"}}), "Reminder 1 subject: unknown or broken placeholder "},
        {st({{"text", "Hi {}"}}), "Reminder 1 message: unknown or broken placeholder "},
        {st({{"text", "Hi { there"}}), "Reminder 1 message: unknown or broken placeholder "},
        {st({{"day", 15}, {"on", false}}), "Two stages have the same day - every stage needs its own day"},
    };
    for (const auto& c : cases) {
        std::string got = error_of([&] { ar::save_settings(c.posted); });
        // Only the start is compared, over the length of the expected message.
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.posted.dump();
        // An expected message ending in a space leaves open how the broken placeholder is
        // described. For those the list of allowed names must still follow somewhere in the text.
        if (c.message.back() == ' ') {
            EXPECT_NE(got.find(use_only), std::string::npos) << got;
        }
    }
    // None of the refused posts wrote anything, which also means that the cases could not
    // influence each other.
    EXPECT_EQ(slurp(ar::settings_file()), before);
    // Doubled braces are literal braces; a 3500-character text is cut to 3000.
    Json s = ar::save_settings(st({{"text", "{{note}} " + std::string(3500, 'a')}}));
    EXPECT_EQ(zandrel::util::cp_count(stage_of(s, "r1")["text"].get<std::string>()), 3000u);
}

TEST(ReminderStage, DefaultLadderAndSwitchedOffStages) {
    Json s = ar::defaults();
    struct Case {
        std::int64_t od;
        const char* key;
    };
    // A stage holds from its day until the next one starts, so day 14 is still r1 and day 15 is
    // r2. Repeats count from r3's day 30 in steps of 15: (45 - 30) / 15 = 1 gives rep1, 59 is
    // still rep1 and 60 gives rep2. Earlier than 3 days before the due date there is no stage.
    for (Case c : {Case{-4, ""}, {-3, "pre"}, {-1, "pre"}, {0, "due"}, {6, "due"}, {7, "r1"}, {14, "r1"},
                   {15, "r2"}, {29, "r2"}, {30, "r3"}, {44, "r3"}, {45, "rep1"}, {59, "rep1"}, {60, "rep2"}}) {
        auto got = ar::stage_for(s, c.od);
        EXPECT_EQ(got ? got->second : "", c.key) << c.od;
    }
    Json no_r3 = s;
    // Repeats count from the last stage that is switched on. Without r3 that is r2 on day 15, so
    // day 30 is already rep1: (30 - 15) / 15 = 1.
    no_r3["stages"][4]["on"] = false;
    EXPECT_EQ(ar::stage_for(no_r3, 30)->second, "rep1");
    Json no_rep = s;
    no_rep["stages"][5]["on"] = false;
    // Without repeats the last stage has no end, so a bill 200 days overdue is still at r3.
    EXPECT_EQ(ar::stage_for(no_rep, 200)->second, "r3");
    Json only_rep = s;
    // The repeat needs an earlier stage to count from. Alone it gives no stage, however old the
    // bill.
    for (int i = 0; i < 5; ++i) only_rep["stages"][i]["on"] = false;
    for (int od : {-10, 0, 45, 400}) EXPECT_FALSE(ar::stage_for(only_rep, od)) << od;
}

TEST(ReminderStore, SetPartyValidatesThenStores) {
    zandrel::testing::Books b;
    // Opens the store anew on each call, so it sees what was really written and not a value held
    // by an open connection. Without a row it gives a null Json.
    auto row = [&] {
        auto db = ar::open_store();
        auto st = db.prepare("SELECT * FROM party_state WHERE company='Co' AND party='P'");
        return st.step() ? st.row_json() : Json();
    };
    // An unknown field is ignored and still answered with ok. The party's row is created with its
    // default values, and "updated" stays null because nothing was set.
    EXPECT_EQ(ar::set_party("Co", "P", {{"bogus", 1}}), Json({{"ok", true}}));
    EXPECT_EQ(row()["paused"], 0);
    EXPECT_TRUE(row()["updated"].is_null());

    struct Case {
        Json fields;
        const char* column;
        Json stored;
    };
    // All cases change the same row, one after the other. A timestamp is cut to its date, credit
    // days are cut to whole days and held between 0 and 365, and "" clears them to NULL. For
    // paused the string "0" counts as true, being not empty. E-mail and mobile lose only their
    // outer spaces, while the note is stored exactly as typed.
    const std::vector<Case> ok = {
        {{{"snooze_until", "2026-06-01T10:00:00"}}, "snooze_until", "2026-06-01"},
        {{{"snooze_until", ""}}, "snooze_until", ""},
        {{{"credit_days", "45"}}, "credit_days", 45},
        {{{"credit_days", 45.9}}, "credit_days", 45},
        {{{"credit_days", -3}}, "credit_days", 0},
        {{{"credit_days", 400}}, "credit_days", 365},
        {{{"credit_days", ""}}, "credit_days", nullptr},
        {{{"paused", "0"}}, "paused", 1},
        {{{"paused", true}}, "paused", 1},
        {{{"paused", ""}}, "paused", 0},
        {{{"paused", nullptr}}, "paused", 0},
        {{{"email", " a@b.in; c@d.com "}}, "email", "a@b.in; c@d.com"},
        {{{"email", ""}}, "email", ""},
        {{{"mobile", "  98765 43210 "}}, "mobile", "98765 43210"},
        {{{"note", "  as typed "}}, "note", "  as typed "},
    };
    for (const auto& c : ok) {
        ar::set_party("Co", "P", c.fields);
        EXPECT_EQ(row()[c.column], c.stored) << c.fields.dump();
    }
    EXPECT_EQ(row()["mobile"], "98765 43210");  // fields not given keep their values
    // 19 characters is a date and time to the second, as in 2026-05-15T09:00:00.
    EXPECT_EQ(row()["updated"].get<std::string>().size(), 19u);

    // 7 + 193 + 5 = 205 characters. The list is cut to 200 before it is checked, which removes
    // exactly "@q.in" and leaves 193 letters z as the second address. The message quoted below
    // shows this order.
    const std::string long_mail = "x@y.in " + std::string(193, 'z') + "@q.in";
    // One wrong piece refuses the whole e-mail list. The case with a good note beside a wrong date
    // shows that checking is finished before anything is stored.
    const std::vector<std::pair<Json, std::string>> bad = {
        {{{"email", "a@b.in, nobody"}}, "'nobody' is not an email address"},
        {{{"email", long_mail}}, '\'' + std::string(193, 'z') + "' is not an email address"},
        {{{"mobile", "12345"}}, "'12345' is not a mobile number"},
        {{{"note", "x"}, {"snooze_until", "01-06-2026"}}, "'01-06-2026' is not a date like 2026-05-31"},
        {{{"credit_days", "abc"}}, "Credit days must be a number, not 'abc'"},
    };
    const Json before = row();
    for (const auto& [fields, message] : bad) EXPECT_EQ(error_of([&] { ar::set_party("Co", "P", fields); }), message);
    // No refused call changed the row, not even its "updated" time.
    EXPECT_EQ(row(), before);
    EXPECT_EQ(ar::party_states("Co")["P"], before);
    // An unknown company gives an empty object, not null, so callers can look up a party without a
    // check.
    EXPECT_EQ(ar::party_states("Other"), Json::object());
}

TEST(ReminderStore, SmallHelpers) {
    zandrel::testing::Books b;
    EXPECT_EQ(ar::dmy("2025-01-05"), "05-01-2025");
    EXPECT_EQ(ar::dmy("2025-01-05T10:11:12"), "05-01-2025");
    EXPECT_EQ(ar::dmy(""), "");
    EXPECT_EQ(ar::dmy(nullptr), "");
    // Text that is no date comes back unchanged, while null and "" give "".
    EXPECT_EQ(ar::dmy("soon"), "soon");
    EXPECT_EQ(ar::emails(nullptr), std::vector<std::string>{});
    EXPECT_EQ(ar::emails("a@b.in, c@d.in;\n e@f.in"), (std::vector<std::string>{"a@b.in", "c@d.in", "e@f.in"}));
    std::string now = ar::now_text();
    EXPECT_EQ(now.size(), 19u);
    EXPECT_EQ(now[10], 'T');
    auto db = ar::open_store();
    ar::open_store();  // a second open changes nothing
    // One row each with bills as NULL, as an empty string and as a JSON list, and one each
    // waiting, expired and skipped.
    db.exec("INSERT INTO queue (id, company, party, stage, anchor, status, bills) VALUES "
            "('1','Co','P','r1','A|2026-01-01','waiting',NULL), ('2','Co','P','r1','A','expired',''),"
            "('3','Co','P','r2','A','skipped','[{\"bill\":\"A\"}]')");
    Json h = ar::history(db, "Co", "P");
    // Only the skipped row counts as history. The waiting one is not decided yet, and the expired
    // one is left out too.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].dump(), R"({"stage":"r2","anchor":"A","status":"skipped","decided_at":null})");
    auto st = db.prepare("SELECT * FROM queue ORDER BY id");
    ASSERT_TRUE(st.step());
    // A NULL bills column reads as an empty list, so callers can loop over it without a check.
    EXPECT_EQ(ar::reminder_row(st)["bills"], Json::array());
    st.step();
    st.step();
    EXPECT_EQ(ar::reminder_row(st)["bills"][0]["bill"], "A");
    // Counts the fields of a queue row, so a change to the table's columns shows up here.
    EXPECT_EQ(ar::reminder_row(st).size(), 29u);
}

TEST(ReminderMessage, BillLinesAdvanceLineAndName) {
    Json s = ar::defaults();
    s["footer"] = "  Call 98765  ";
    Json bills = Json::array();
    // The seventh bill alone has an earlier due date; the second template below uses it.
    for (int i = 1; i <= 13; ++i)
        bills.push_back({{"bill", "S/" + std::to_string(100 + i)},
                         {"bill_date", "2025-01-05"},
                         {"due_date", i == 7 ? "2025-02-01" : "2025-02-04"},
                         {"overdue_days", 10},
                         {"amount", 12500.40}});
    // 13 x 12,500.40 = 1,62,505.20; 1,000.51 of it covered by an advance.
    auto [subject, text] = ar::message(s, stage_of(s, "r1"), "Acme", "Star Traders-CUST-B-17", bills, 161504.69,
                                       161504.69, -2);
    EXPECT_EQ(subject, "Payment reminder - Acme");
    // The code "-CUST-B-17" at the end of the ledger name is removed from the greeting.
    EXPECT_EQ(text.substr(0, 20), "Dear Star Traders,\nT");
    // Amounts are rounded to whole rupees and grouped the Indian way: 161504.69 becomes 1,61,505.
    EXPECT_NE(text.find("\u20b91,61,505 is pending on 13 bill(s) (oldest 0 days past due).\n"
                        "\u2022 S/101 (05-01-2025, due 04-02-2025) : \u20b912,500\n"),
              std::string::npos);
    // At most 12 bills are listed, so the thirteenth appears only in the "1 more" line, while the
    // count above still says 13.
    EXPECT_NE(text.find("\u2022 S/112 (05-01-2025, due 04-02-2025) : \u20b912,500\n\u2022 ...and 1 more bill(s)\n"
                        "\u2022 Less advance / on-account payment from you: -\u20b91,001\nKindly"),
              std::string::npos);
    EXPECT_EQ(text.find("S/113"), std::string::npos);
    // The footer is trimmed and put on a line of its own. With an empty footer that line would not
    // be wanted, so the template has no break before {footer}.
    const std::string tail = "\nThank you.\nAcme\nCall 98765";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    Json tpl = {{"subject", " {due_date} "}, {"text", " {party}|{bill_lines} "}};
    Json two = Json::array({bills[0], bills[6]});
    // Two bills make 25,000.80 against an amount of 25,000.30. The name keeps its ending because
    // the letter in the code is small; the last check keeps one with two letters.
    auto exact = ar::message(s, tpl, "Acme", "Star-CUST-b-17", two, 25000.30, 25000.30, 3);
    EXPECT_EQ(exact.first, " 01-02-2025 ");  // earliest due date, subject not trimmed
    // Unlike the subject, the text is trimmed: the template starts with a space and the result
    // does not.
    EXPECT_EQ(exact.second.substr(0, 15), "Star-CUST-b-17|");
    EXPECT_EQ(exact.second.find("Less advance"), std::string::npos);  // 0.50 is no advance
    EXPECT_EQ(ar::message(s, tpl, "A", "X-CUST-BB-17", two, 1, 1, 0).second.substr(0, 13), "X-CUST-BB-17|");
}

namespace {

// The worked example: plan day 20-05-2026, S-101 (31-03-2026, 20 days
// overdue, 40,000) and S-115 (02-05-2026, not yet due, 15,000), ledger
// balance 52,000.
struct PlanBooks : zandrel::testing::Books {
    // The bills add up to 55,000 but the ledger says 52,000, so a total taken from the balance can
    // be told from one taken from the bills. Cash is there as the other side of the receipts that
    // some tests enter.
    PlanBooks() {
        ledger("Cash", "Cash-in-Hand");
        ledger("Ravi Traders", "Sundry Debtors", 52000);
        con.exec("UPDATE ledgers SET email='ravi@example.in' WHERE name='Ravi Traders'");
        bill("Ravi Traders", "S-101", "2026-03-31", 40000);
        bill("Ravi Traders", "S-115", "2026-05-02", 15000);
    }
    // Plans for a fixed day, so the results do not depend on the clock. The store is opened on
    // each call and so includes what handled() or set_party wrote before.
    Json plan(const Json& s = ar::defaults()) {
        auto q = ar::open_store();
        return ar::plan_company(db(), q, "Co", s, "2026-05-20");
    }
    // Writes a queue row directly, so a test can give it a status and a decision time of its
    // choice. The values are bound in the order of the columns.
    void handled(const std::string& id, const std::string& stage, const std::string& anchor,
                 const std::string& status, const std::string& decided_at) {
        auto q = ar::open_store();
        q.prepare("INSERT INTO queue (id, company, party, stage, anchor, status, decided_at) VALUES (?,?,?,?,?,?,?)")
            .args(id, "Co", "Ravi Traders", stage, anchor, status, decided_at)
            .run();
    }
    // For books with a single party: planned and skipped together must be one entry. Gives the
    // reason for the skip, or "(planned)".
    std::string reason() {
        Json p = plan();
        EXPECT_EQ(p["send"].size() + p["skip"].size(), 1u);
        return p["skip"].empty() ? "(planned)" : p["skip"][0]["reason"].get<std::string>();
    }
};

}  // namespace

TEST(ReminderPlan, WorkedExamplePlansReminderTwo) {
    PlanBooks b;
    Json p = b.plan();
    ASSERT_EQ(p["send"].size(), 1u) << p.dump();
    const Json& r = p["send"][0];
    EXPECT_EQ(r["company"], "Co");
    EXPECT_EQ(r["party"], "Ravi Traders");
    // S-101 of 31-03-2026 is due after 30 days, on 30-04-2026, and is 20 days overdue on the plan
    // day. r2 covers 15 to 29 days.
    EXPECT_EQ(r["stage"], "r2");
    EXPECT_EQ(r["stage_label"], "Reminder 2");
    // The anchor is the name and date of the oldest overdue bill. Together with the stage it
    // decides whether a reminder was already handled.
    EXPECT_EQ(r["anchor"], "S-101|2026-03-31");
    EXPECT_EQ(r["overdue_days"], 20);
    // The amount covers the overdue bills only, while the total is the ledger balance. The dump
    // pins both as doubles.
    EXPECT_EQ(r["amount"].dump(), "40000.0");
    EXPECT_EQ(r["total"].dump(), "52000.0");
    ASSERT_EQ(r["bills"].size(), 1u);
    EXPECT_EQ(r["bills"][0].dump(), R"({"bill":"S-101","bill_date":"2026-03-31","due_date":"2026-04-30",)"
                                    R"("overdue_days":20,"amount":40000.0})");
    EXPECT_EQ(r["subject"], "Second reminder: payment pending - Co");
    EXPECT_EQ(r["email"], "ravi@example.in");
    EXPECT_EQ(r["mobile"], "");
    EXPECT_EQ(r["want_email"], 1);
    // Without a mobile number WhatsApp is not wanted, yet nothing is reported as missing below,
    // since the e-mail address is enough.
    EXPECT_EQ(r["want_wa"], 0);
    EXPECT_EQ(r["statement"], 0);
    EXPECT_EQ(r["alert"], 0);
    EXPECT_EQ(r["missing"], "");
    EXPECT_EQ(r.size(), 18u);
    EXPECT_TRUE(p["skip"].empty());
}

TEST(ReminderPlan, EachSkipRuleGivesItsReason) {
    {
        PlanBooks b;
        // Received 4 days before the plan day, inside the hold of 7 days. The two lines of the
        // voucher balance.
        b.voucher("g1", "2026-05-16", "Receipt", "R1", "Ravi Traders", 3000,
                  {{"Ravi Traders", -3000}, {"Cash", 3000}});
        EXPECT_EQ(b.reason(), "Payment received on 16-05-2026 - on hold");
        Json p = b.plan();
        EXPECT_EQ(p["skip"][0]["amount"].dump(), "40000.0");
        Json no_hold = ar::defaults();
        // 0 switches the hold off, so the same receipt no longer stops the reminder.
        no_hold["hold_after_payment"] = 0;
        EXPECT_EQ(b.plan(no_hold)["send"].size(), 1u);
    }
    {
        PlanBooks b;  // a receipt exactly 7 days before does not hold
        b.voucher("g1", "2026-05-13", "Receipt", "R1", "Ravi Traders", 3000,
                  {{"Ravi Traders", -3000}, {"Cash", 3000}});
        EXPECT_EQ(b.reason(), "(planned)");
    }
    {
        PlanBooks b;
        // A skipped reminder is a decision too: the same stage and anchor are not planned again,
        // even without a decision time.
        b.handled("h1", "r2", "S-101|2026-03-31", "skipped", "");
        EXPECT_EQ(b.reason(), "Reminder 2 already sent / decided");
    }
    {
        PlanBooks b;
        b.handled("h1", "r1", "S-101|2026-03-31", "approved", "2026-05-15T09:00:00");
        // The expired r2 neither counts as decided nor as the last reminder, so the message names
        // the approved one of 15-05-2026, 5 days before the plan day.
        b.handled("h2", "r2", "S-101|2026-03-31", "expired", "2026-05-19T09:00:00");
        EXPECT_EQ(b.reason(), "Last reminder on 15-05-2026 - gap of 7 days (next time)");
    }
    {
        PlanBooks b;
        int n = 0;
        // These lie 8, 15, 22 and 29 days back. The latest is outside the gap of 7 days and the
        // stage "x" matches no real one, so only the monthly limit can stop the plan.
        for (const char* d : {"2026-05-12", "2026-05-05", "2026-04-28", "2026-04-21"})
            b.handled('h' + std::to_string(++n), "x", "y", "done", std::string(d) + "T09:00:00");
        EXPECT_EQ(b.reason(), "Already 4 reminders in the last 30 days (limit 4)");
    }
    {
        PlanBooks b;  // one exactly 30 days old no longer counts
        int n = 0;
        for (const char* d : {"2026-05-12", "2026-05-05", "2026-04-28", "2026-04-20"})
            b.handled('h' + std::to_string(++n), "x", "y", "done", std::string(d) + "T09:00:00");
        EXPECT_EQ(b.reason(), "(planned)");
    }
    {
        PlanBooks b;  // a reminder exactly gap_days before does not block
        b.handled("h1", "r1", "S-101|2026-03-31", "approved", "2026-05-13T09:00:00");
        EXPECT_EQ(b.reason(), "(planned)");
    }
    {
        PlanBooks b;  // gap_days 0 switches the gap off
        b.handled("h1", "r1", "S-101|2026-03-31", "approved", "2026-05-19T09:00:00");
        Json s = ar::defaults();
        s["gap_days"] = 0;
        EXPECT_EQ(b.plan(s)["send"].size(), 1u);
    }
    {
        PlanBooks b;  // skipped rows count for neither the gap nor the monthly limit
        int n = 0;
        // Five rows exceed the limit of 4 and the latest is a day old, so either rule would stop
        // the plan if it counted them. They are for r1, which keeps the "already decided" rule for
        // r2 out of it.
        for (const char* d : {"2026-05-19", "2026-05-18", "2026-05-17", "2026-05-16", "2026-05-15"})
            b.handled('h' + std::to_string(++n), "r1", "S-101|2026-03-31", "skipped", std::string(d) + "T09:00:00");
        EXPECT_EQ(b.reason(), "(planned)");
    }
    {
        PlanBooks b;  // paying the oldest bill moves the anchor: the same stage is planned again
        // Due on 01-05-2026 and so 19 days overdue, which is r2 as well. Only the anchor differs
        // once S-101 is gone.
        b.bill("Ravi Traders", "S-102", "2026-04-01", 10000);
        // 10 days back, outside the gap, so that the gap rule does not hide the effect of the
        // anchor.
        b.handled("h1", "r2", "S-101|2026-03-31", "done", "2026-05-10T09:00:00");
        EXPECT_EQ(b.reason(), "Reminder 2 already sent / decided");
        b.con.exec("DELETE FROM opening_bills WHERE bill_name = 'S-101'");
        Json p = b.plan();
        ASSERT_EQ(p["send"].size(), 1u) << p.dump();
        EXPECT_EQ(p["send"][0]["stage"], "r2");
        EXPECT_EQ(p["send"][0]["anchor"], "S-102|2026-04-01");
    }
    {
        PlanBooks b;  // equal overdue days: the earlier bill date is the anchor
        b.bill("Ravi Traders", "S-090", "2026-03-21", 5000, 40);  // due 30-04-2026 as S-101
        Json p = b.plan();
        ASSERT_EQ(p["send"].size(), 1u) << p.dump();
        EXPECT_EQ(p["send"][0]["anchor"], "S-090|2026-03-21");
        EXPECT_EQ(p["send"][0]["overdue_days"], 20);
    }
    {
        PlanBooks b;  // a bill due on the planning day is counted at the "due" stage
        b.ledger("Mira", "Sundry Debtors", 800);
        b.bill("Mira", "M-1", "2026-04-20", 800, 30);
        Json p = b.plan();
        ASSERT_EQ(p["send"].size(), 2u) << p.dump();
        // Mira was entered after Ravi Traders but comes first, so the plan does not follow the
        // order of entry.
        EXPECT_EQ(p["send"][0]["party"], "Mira");
        EXPECT_EQ(p["send"][0]["stage"], "due");
        EXPECT_EQ(p["send"][0]["overdue_days"], 0);
        EXPECT_EQ(p["send"][0]["amount"].dump(), "800.0");
        EXPECT_EQ(p["send"][0]["anchor"], "M-1|2026-04-20");
    }
    {
        PlanBooks b;
        ar::set_party("Co", "Ravi Traders", {{"paused", 1}, {"note", "dispute"}});
        EXPECT_EQ(b.reason(), "Paused for this party (dispute)");
        // A paused party is skipped before its overdue bills are added up, so the amount shown is
        // the ledger balance and not the 40,000.
        EXPECT_EQ(b.plan()["skip"][0]["amount"].dump(), "52000.0");
        // The snooze includes its last day: till 20-05-2026 still holds on the plan day, till
        // 19-05-2026 below does not.
        ar::set_party("Co", "Ravi Traders", {{"paused", 0}, {"note", ""}, {"snooze_until", "2026-05-20"}});
        EXPECT_EQ(b.reason(), "Promise / snooze till 20-05-2026");
        ar::set_party("Co", "Ravi Traders", {{"snooze_until", "2026-05-19"}, {"credit_days", 45}});
        // Override credit days: S-101 due 15-05-2026, 5 days overdue.
        Json p = b.plan();
        ASSERT_EQ(p["send"].size(), 1u);
        EXPECT_EQ(p["send"][0]["stage"], "due");
        EXPECT_EQ(p["send"][0]["bills"][0]["due_date"], "2026-05-15");
        // With 60 days S-101 is due on 30-05-2026, 10 days after the plan day and too early even
        // for the stage before the due date.
        ar::set_party("Co", "Ravi Traders", {{"credit_days", 60}});
        EXPECT_EQ(b.reason(), "No stage today (not due yet)");
        EXPECT_EQ(b.plan()["skip"][0]["amount"].dump(), "52000.0");
    }
    {
        PlanBooks b;
        Json s = ar::defaults();
        // The exact values are compared, although both read as 40,000 in the message. An amount
        // equal to the minimum passes, as the next check shows.
        s["min_amount"] = 40000.01;
        EXPECT_EQ(b.plan(s)["skip"][0]["reason"], "Amount \u20b940,000 is below the minimum \u20b940,000");
        s["min_amount"] = 40000;
        EXPECT_EQ(b.plan(s)["send"].size(), 1u);
    }
}

TEST(ReminderPlan, ContactsAndChannels) {
    PlanBooks b;
    b.ledger("Asha", "Retail Debtors", 900, "98765 43210");
    b.bill("Asha", "A-1", "2026-03-01", 900);
    b.ledger("Zed", "Sundry Debtors", 1000);
    // Taken literally, 0 days would make it due 2 days after the plan day, which is the "pre"
    // stage. With 30 days it is due on 21-06-2026 and has no stage, as the skip below confirms.
    b.bill("Zed", "Z-1", "2026-05-22", 1000, 0);  // no credit days of its own: the default 30
    b.ledger("Other", "Sundry Creditors", 5000);
    // Long overdue, but a creditor, so it must appear neither under send nor under skip.
    b.bill("Other", "O-1", "2026-01-01", 5000);
    Json p = b.plan();
    ASSERT_EQ(p["send"].size(), 2u) << p.dump();
    EXPECT_EQ(p["send"][0]["party"], "Asha");
    EXPECT_EQ(p["send"][0]["stage"], "rep1");  // 50 days overdue
    // The spaces are removed and the country code 91 is put before the ten digits.
    EXPECT_EQ(p["send"][0]["mobile"], "919876543210");
    EXPECT_EQ(p["send"][0]["want_email"], 0);
    EXPECT_EQ(p["send"][0]["want_wa"], 1);
    EXPECT_EQ(p["send"][0]["alert"], 1);
    EXPECT_EQ(p["send"][0]["statement"], 1);
    EXPECT_EQ(p["send"][1]["party"], "Ravi Traders");
    ASSERT_EQ(p["skip"].size(), 1u);
    EXPECT_EQ(p["skip"][0]["party"], "Zed");
    EXPECT_EQ(p["skip"][0]["reason"], "No stage today (not due yet)");

    // An override mobile that cleans to nothing hides the ledger's number.
    ar::set_party("Co", "Asha", {{"email", "a@x.in;b@y.in"}});
    zandrel::util::write_json_state(zandrel::config::data_dir() / "party_mobiles.json", {{"Co", {{"Asha", "12"}}}});
    Json s = ar::defaults();
    // With WhatsApp as the only channel the e-mail addresses no longer help, so both parties lack
    // a number. They stay under send, with the gap named in "missing".
    for (auto& st : s["stages"]) st["channel"] = "whatsapp";
    p = b.plan(s);
    // The two addresses were stored with a semicolon and come out joined by a comma and a space.
    EXPECT_EQ(p["send"][0]["email"], "a@x.in, b@y.in");
    EXPECT_EQ(p["send"][0]["mobile"], "");
    EXPECT_EQ(p["send"][0]["missing"], "mobile number");
    EXPECT_EQ(p["send"][1]["missing"], "mobile number");
}
