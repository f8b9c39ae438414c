#pragma once
// Price quotations: the per-company quotation settings, the totals with the
// GST split and the amount in words, the numbered store of quotations, the
// form's masters from the company copy, the A4 PDF laid out with the
// program's own writer (minipdf), its file name and WhatsApp text, and the
// share link made by uploading the PDF to the relay server.
//
// Files in the data folder (store::data_dir()): "quote_settings.json" (one
// object: company name -> that company's stored settings; written whole
// through the shared state writer) and "quotations.sqlite" (table `quotes`,
// every company's quotations).
//
// Who may call: the feature pages' routes and the phone's quotation requests,
// on their own threads.
//
// Locks: one module lock serialises the two writers of the settings file
// (`save_settings`, the GST rates remembered after a save) and the numbering
// and storing of a quotation, so two saves never get the same number. It is
// never held across a call that takes it again, nor across a relay call.
// Readers take no lock.
//
// Transactions: a save is one transaction; an error before the commit leaves
// the table unchanged. The GST rates are remembered after the commit: a
// failure there leaves the quotation stored.
//
// Errors: every check the user must read is a ValidationError with the text
// to show ("Please choose or type the party name", "Please add at least one
// item with quantity", "Quotation not found", "Could not upload the PDF to
// the Kivo AI server", ...). Database and file failures pass through.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::quotes {

// The three lines of default terms.
extern const char* const kDefaultTerms;
// The theme colour when the settings hold none that can be used.
extern const char* const kDefaultColor;

// ---- settings ---------------------------------------------------------------------

// The company's QuoteSettings: firm_name, address, phone, email, gstin,
// state, bank, terms, prefix, valid_days, color, gst_rates (in this order),
// its stored values over the defaults. A settings file that cannot be read
// gives the defaults. ValidationError for a stored valid_days that is not a
// whole number.
Json settings(const std::string& company);
// The company's settings as the file stores them, without defaults or
// checks: {} when it has none or the file is missing or does not read.
Json stored_settings(const std::string& company);

// Keeps the editable keys present in `values` (valid_days held to 1..365, 7
// when empty) over the company's settings, writes the file and returns the
// settings as stored. Keys outside the eleven editable ones (gst_rates
// among them) are ignored. ValidationError for a valid_days that is not a
// whole number, before anything is written.
Json save_settings(const std::string& company, const Json& values);
// The checks of a save applied to a whole settings file (a restored one):
// the file as saves would have written it. ValidationError for what no save
// keeps; writes nothing.
Json checked_settings_file(const Json& all);

// ---- totals ---------------------------------------------------------------------------

struct QuoteLine {
    std::string item;  // at most 120 characters
    std::string desc;  // at most 200 characters
    double qty = 0;
    std::string unit;
    double rate = 0;
    double disc = 0;  // percent
    double gst = 0;   // percent
    double amount = 0;
    double tax = 0;
};

struct QuoteTotals {
    std::vector<QuoteLine> lines;
    double subtotal = 0;
    double tax = 0;
    bool inter = false;
    double cgst = 0;
    double sgst = 0;
    double igst = 0;
    double round_off = 0;
    double total = 0;  // whole rupees
};

// The totals of a QuoteData (`party_state` and `items` are read) for the
// company's own state. ValidationError for a figure that is not a number, an
// item that is not an object, and amounts that are not finite or too large
// to be a price (beyond 10^15 rupees).
QuoteTotals compute(const Json& data, const std::string& company_state);
Json to_json(const QuoteTotals& t);

// A whole amount in English words on the Indian scale ("Twelve Lakh Thirty
// Four Thousand ..."); "Zero" for 0; a negative amount begins "Minus".
std::string words(double n);
// Indian digit grouping and always two decimals: 12,34,567.89.
std::string amount_text(double v);

// ---- store ------------------------------------------------------------------------------

// Opens "quotations.sqlite", creating the table when missing.
util::sql::Db open_store();
// The statements that make this unit's tables where they are missing; a
// restore makes them in memory to compare a backup's tables with them.
const char* schema();

// The next number of the company for the prefix and the financial year of
// `day` (prefix/YYYY-YY/serial, the serial at least four digits). `con` is
// an open store connection; called under the module lock.
std::string next_number(util::sql::Db& con, const std::string& company, const std::string& prefix,
                        const std::string& day);

// Checks, totals, numbers and stores a QuoteData (an edit when it carries the
// id of one of the company's quotations), then remembers its GST rates.
// {"ok": true, "id", "number", "total"}.
Json save(const std::string& company, const Json& data, const std::string& company_state = "",
          const std::string& who = "PC");

// The stored quotation with its `data` decoded; ValidationError "Quotation
// not found". `qid` is a number or its decimal text.
Json get(const Json& qid);
// The company's newest quotations (id, number, date, valid_till, party,
// mobile, total, created, by), newest first.
Json recent(const std::string& company, int limit = 50);

// ---- masters ---------------------------------------------------------------------------

// The quotation form's data: ok, company, parties, items, state, settings.
Json masters(util::sql::Db& con, const std::string& company);
// The last positive sales rate of each listed item to the party: item ->
// {rate, date}, only for the items that have one.
Json party_rates(util::sql::Db& con, const std::string& party, const Json& items);
// The state in the settings, else the state most of the ledgers hold, else "".
std::string company_state(util::sql::Db& con, const std::string& company);

// ---- the PDF and the texts --------------------------------------------------------------

// The A4 PDF of a stored quotation (a QuoteRecord) for the company.
std::string pdf(const std::string& company, const Json& q, const std::string& company_state);
// The stored quotation and its PDF, made for the quotation's own company.
std::pair<Json, std::string> make_pdf(const std::string& company, const Json& qid);
// "Quotation_" + the number with "/" as "-" + ".pdf".
std::string file_name(const Json& q);
// The WhatsApp message of a quotation, signed with the firm's name (and phone).
std::string wa_text(const std::string& company, const Json& q);

// ---- sharing ------------------------------------------------------------------------------

// One relay call: path, JSON body, time-out in seconds -> the parsed reply.
using RelayCall = std::function<Json(const std::string& path, const Json& body, double timeout)>;

// Makes the quotation's PDF, uploads it through `relay` ("/relay/pc/file",
// 60 s) and returns the quotation with the link the relay gives.
// ValidationError with the relay's refusal, or "Could not upload the PDF to
// the Kivo AI server"; the relay's transport errors pass through.
std::pair<Json, std::string> quote_share_link(const RelayCall& relay, const std::string& company, const Json& qid);

// The share answer of the page: {"ok", "url", "text", "whatsapp"}: the
// WhatsApp text, two line breaks, "Quotation PDF: " and the link, and a
// click-to-chat link to the quotation's mobile.
Json share(const RelayCall& relay, const std::string& company, const Json& qid);

// The phone's quotation requests ("/quote/masters", "/quote/rates",
// "/quote/save", "/quote/share", "/quote/list") for the chosen company and
// its read-only connection; nullopt for any other path. Validation errors
// answer 400 {"ok": false, "error"}.
std::optional<std::pair<int, Json>> phone_request(const std::string& path, const std::string& company,
                                                  util::sql::Db& con, const Json& body, const std::string& who,
                                                  const RelayCall& relay);

}  // namespace zandrel::quotes
