#pragma once
// The compliance calendar and the GST checks of one company: the settings
// that decide which statutory dues apply and the "filed" marks (both in
// "compliance.json" of the data folder), the due-date rules, the calendar
// that joins them with today, the compliance alert of the alerts report, the
// nine GST data checks of a period and the GST output/input summary.
//
// The unit stands on the store and util layers: the company's copy comes as
// the caller's open connection, "today" from the injectable clock
// (util::today_local) unless given, and the change-watch events from the
// watch's read side.
//
// Who may call: any thread. The settings and marks are read without a lock
// (the file is always replaced whole, so a reader sees the old or the new
// file); `save_settings` and `mark_done` take the module lock around their
// read-modify-write. Nothing else keeps state.
//
// Files: a "compliance.json" that exists but does not read (not JSON, or not
// of the file's shape) reads as empty; the first write after that keeps it
// aside as "compliance.json.bad" (logged) instead of replacing every company's
// settings and marks with those of the one company being saved.
//
// Errors: a rejected setting is a ValidationError with the message the page
// shows; a failing query of the copy passes on unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/alerts/alerts.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"

namespace zandrel::compliance {

namespace fs = std::filesystem;
using alerts::AlertRecord;
using util::Date;

// ---- reference data ------------------------------------------------------------

// "monthly", "qrmp", "composition", "none".
extern const std::vector<std::string> kGstTypes;
// The settings' defaults, in the stored key order: gst, state, tds, tcs,
// pf_esi, advance_tax, itr, gstr9, remind_days.
extern const Json kDefaults;
// Normalised names of the states whose quarterly GSTR-3B falls on the 22nd.
bool in_states_22(const std::string& normalised_state);
// The normalised state name of a two-digit GST state code; nullopt for a code
// outside the table.
std::optional<std::string> state_of_code(std::string_view code);
// Fifteen characters: state code, PAN, entity number, "Z", check character.
bool gstin_well_formed(const std::string& gstin);

// ---- settings and filed marks ------------------------------------------------------

// data folder / "compliance.json".
fs::path state_file();
// Where a set-aside file is told (console by default). Process-wide.
void set_log(LogFn log);

// The company's settings: the defaults overlaid with what is stored for it
// (stored keys unknown to the defaults are carried along).
Json settings(const std::string& company);
// Validates `values` (unknown keys ignored; gst and itr checked exactly;
// remind_days made whole and held to 0..15; the yes/no keys taken by their
// truth), stores the company's complete settings and returns them. On a
// ValidationError nothing is written.
Json save_settings(const std::string& company, const Json& values);
// The checks of the saves (save_settings, mark_done) applied to a whole
// state file (a restored one): the file as those saves would have written
// it. ValidationError naming what no save would keep; writes nothing.
Json checked_state(const Json& file);
// Sets (done) or removes the mark of one due: {by, at (local time to the
// second), note (first 200 characters)}. The file is written either way.
// Returns {"ok": true}.
Json mark_done(const std::string& company, const std::string& due_id, bool done = true,
               const std::string& who = "PC", const std::string& note = "");
// The company's marks: due id -> FiledMark, in stored order ({} when none).
Json done_marks(const std::string& company);

// Lower case, "&" as "and", runs of white space as one blank, trimmed.
std::string norm_state(std::string_view state);
// The state most of the company's ledgers name, as stored; "" when none.
std::string company_state(util::sql::Db& con);

// ---- due-date rules -------------------------------------------------------------------

// (year, month) with the month brought into 1..12.
std::pair<int, int> ym(int year, int month);
// Day `day` of that month (after ym), cut to the month's last day.
Date day_of(int year, int month, int day);
// "Apr 2024".
std::string month_label(int year, int month);
// (quarter of the financial year 1..4, its last month).
std::pair<int, int> quarter_of(int month);
// The due date of the GSTR-1 that reports the bills of (year, month): day 11
// of the next month for a monthly filer; day 13 of the month after the
// quarter's last month for a quarterly (QRMP) filer.
Date gstr1_due(bool quarterly, int year, int month);
// 2024 -> "2024-25".
std::string fy_label(int year);

// The statutory dues from `start` to `end` (both included), sorted by due
// date, kind and title, each id once: {id, kind, title, due, period, note}.
// `s`: the settings (the company's stored ones when null or empty);
// `state_hint`: the state used when the settings name none. Throws when a
// settings key the rules read is missing.
Json dues(const std::string& company, Date start, Date end, const Json& s = Json(),
          const std::string& state_hint = "");

// {company, settings, state_used, dues}: the dues from today - days_back to
// today + days_ahead, each with days_left, done (the mark or null) and status
// ("filed", "late", "today", "soon", "later"). `con` (may be null) is read
// only to guess the state when the settings have none.
Json calendar(const std::string& company, util::sql::Db* con = nullptr, int days_back = 31, int days_ahead = 75,
              std::optional<Date> today = std::nullopt);

// ---- the alert and the GST checks -------------------------------------------------------

// The "compliance" record of the alerts report: unfiled dues due today, soon,
// or at most 7 days late (count 0 when none).
AlertRecord alert(const std::string& company, util::sql::Db* con = nullptr, std::optional<Date> today = std::nullopt);

// A voucher number split at its last run of digits (any script's decimal
// digits): the text before it and the run's value as plain ASCII digits
// without leading zeros ("0" for zeros only). nullopt when there is no digit.
struct InvoiceNumber {
    std::string prefix;
    std::string digits;
};
std::optional<InvoiceNumber> split_invoice_number(std::string_view vno);

// Sales invoice numbers of the period used twice in their series
// (voucher type, number, first date, second date) and series with 1 to 200
// numbers skipped (voucher type, range, count, numbers).
struct InvoiceSeries {
    std::vector<alerts::Row> duplicates;
    std::vector<alerts::Row> gaps;
};
InvoiceSeries invoice_series(util::sql::Db& con, const std::string& from, const std::string& to);

// The nine GST data checks of `from`..`to` (ISO), most serious first; eight
// when the change-watch step fails. A check that finds nothing says "ok".
std::vector<AlertRecord> checks(util::sql::Db& con, const std::string& company, const std::string& from,
                                const std::string& to);
Json to_json(const std::vector<AlertRecord>& records);

// {output {cgst, sgst, igst, cess}, input {...}, output_total, input_total,
// net} of the tax ledgers under "Duties & Taxes", from..to included.
Json gst_summary(util::sql::Db& con, const std::string& from, const std::string& to);

}  // namespace zandrel::compliance
