#pragma once
// Bill photos: a photo or PDF of a supplier's purchase bill is read by the AI
// (`ask_ai`), laid over the company's copy of the Tally masters (`match`:
// supplier, stock items, tax mode, totals check, duplicate), reviewed by the
// user and posted as a purchase voucher through the posting pipeline
// (`post`), after which the stock item chosen for each printed item name is
// remembered per company and supplier (`remember`), so the supplier's next
// bill proposes the same items.
//
// State: one file, "bill_item_map.json" in the data folder, {company:
// {supplier ledger: {printed name (trimmed, lower case, 120 characters):
// stock item}}}, indent 1, non-ASCII kept, written to "<name>.tmp" and
// renamed. A file that exists but does not parse reads as empty; the next
// learning keeps the damaged file aside before writing the new map.
//
// Threads: every function runs on its caller's thread (a web connection, the
// phone companion's relay loop). The module lock serialises the writers of
// the map; readers take no lock (the file is replaced in one step). Each
// reading opens its own read-only connection to the company's copy.
//
// Errors: the user's refusals are EntryError (media type, size, unreadable
// data, an answer without JSON, a conversion that fails); the AI request's
// failures are AgentError, no synced company is AgentError; an answer whose
// braces hold no valid JSON is a ValidationError carrying the JSON reader's
// message.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}

namespace zandrel::billphoto {

namespace fs = std::filesystem;

// ---- reading by the AI -----------------------------------------------------------

// The accepted media types, compared exactly.
extern const std::vector<std::string> kMediaTypes;
// The largest accepted base64 text, in characters (after a data-URL header).
inline constexpr std::size_t kMaxBase64 = 4500000;
// The system prompt of the bill-reading request (983 characters).
extern const std::string kSystemPrompt;

// The standard base64 test of the data's start: the first 1000 characters,
// padded with "=" to a multiple of four, decoded leniently (characters
// outside the alphabet skipped, decoding ends at the "=" that completes a
// group); false when the data characters leave an incomplete group.
bool test_decode(std::string_view b64);

// The JSON object of an answer text: fence removed, the span from the first
// "{" to the last "}" parsed. EntryError when there are no such braces,
// ValidationError (the JSON reader's message) when the span is not JSON.
Json json_from(std::string_view text);

// Has the AI read the bill; returns its reading as it came (`BillData`).
// `who` names the asker in the usage record ("PC", or the phone's name).
Json ask_ai(core::AppContext& app, const std::string& image_b64, const std::string& media_type,
            const std::string& who = "PC");

// ---- learned supplier item names -------------------------------------------------

// The map file lies in this folder: the program's data folder unless set (tests).
void set_data_dir(const fs::path& dir);
fs::path map_file();

// The whole map; a missing or damaged file gives an empty object.
Json load_map();
// The key of a printed item name: trimmed, lower case, first 120 characters.
std::string learned_key(std::string_view printed);
// Stores (printed name, stock item) pairs for a company and supplier; pairs
// with an empty side are skipped. The file is written even when none is
// usable. Write failures propagate (the old file stays as it was).
void remember(const std::string& company, const std::string& supplier,
              const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- matching to the Tally masters ----------------------------------------------

// Number reader of a bill value: "," and the rupee sign removed, trimmed,
// parsed as a decimal number, rounded to 4 decimals; anything unreadable is 0.
double read_number(const Json& v);
// Date reader of a bill value: "YYYY-MM-DD" kept as it is (form only), D-M-Y
// with "-", "/" or "." and a 2-4 digit year (below 100: +2000) when it is a
// real date; anything else is today's local date.
std::string read_date(const Json& v);

// The reading laid over the company's copy: {ok, company, bill, entry,
// supplier, lines, check, duplicate, confidence, notes}. Writes nothing.
Json match(util::sql::Db& con, const std::string& company, const Json& bill);

// Chooses the company (before the AI is asked), has the AI read the bill and
// matches it on a read-only connection to the company's copy. The web page
// passes who "PC"; the phone companion passes "<device name> (Kivo Z)" and
// drops `bill` from the answer it sends.
Json read(core::AppContext& app, const std::string& company, const std::string& image_b64,
          const std::string& media_type, const std::string& who = "PC");

// ---- posting the reviewed bill ---------------------------------------------------

// The reference under which a bill is posted once: "BILL-", the party's
// letters and digits (of another script, its letters, vowel signs and digits
// too; 60 at most), "/", the bill number's (40 at most, each run of other
// characters between them one "-"), and "/" with the financial year of the
// bill's date ("2025-26") when it has one; all lower-cased, as Tally matches
// names. Distinct bills (next year's bill "1", a longer supplier name, "12/3"
// and "123") get distinct references.
std::string bill_ref(const Json& entry);
// The reference bills were posted under before: "BILL-" and the first 60
// letters and digits of the party's first 20 characters and the bill number
// (ASCII letters and digits; of another script, its letters, vowel signs and
// digits as written). A bill whose earlier reference the register holds for
// that same bill keeps it.
std::string earlier_bill_ref(const Json& entry);

// Posts the reviewed entry (the reading's entry with the page's items and
// taxes) as a purchase voucher of the chosen company, then learns the items
// chosen for the printed names of `lines_map` ([{bill_name, item}]). Returns
// {ok: false, error} when the bill was posted before or the preview refuses
// it, else {ok, message, title, error} of the posting. A failure to store
// the learned names after Tally accepted the bill is logged, never reported
// as a failed posting.
Json post(core::AppContext& app, const std::string& company, const Json& entry, const Json& lines_map = Json::array(),
          const std::string& who = "PC");

}  // namespace zandrel::billphoto
