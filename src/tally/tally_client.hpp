#pragma once
// The client of TallyPrime's XML-over-HTTP interface: the only road to Tally.
//
// Every request opens and closes its own connection; a client holds no
// connection. The three settings (url, timeout, on_bytes) are guarded by a
// mutex, so the one client shared by the sync engine, the web server and the
// background loops may be re-pointed from any thread: a change takes effect at
// the next request (url, timeout) or the next progress report (on_bytes).
//
// Errors:
// - TallyError (util/errors.hpp): Tally cannot be reached (refused, not
//   found, a time-out while connecting or sending, a non-2xx status: message
//   begins "Could not connect to Tally ("), Tally reports an error ("Tally
//   error: ..."), the answer is no XML (the port diagnosis), or a fast-read
//   answer is malformed ("fast read: ...").
// - TallyTimeout: Tally accepted the request but sent nothing for `timeout`
//   seconds while the answer was awaited or read, or sent it so slowly that a
//   whole `timeout` passed with less than kMinAnswerRate bytes a second. Its
//   text is "timed out".
//   Not a TallyError: callers tell a slow Tally from a missing one.
// - TallyConnectionLost: the connection closed or reset before or during the
//   answer, or the answer was not valid HTTP / cut short: shorter than its
//   declared length, or (Tally's own XML) without the end tag of its root
//   element. Its text is kConnectionBrokeOff. Not a TallyError.
// - TallyAnswerError (a TallyError): the whole request went out and what came
//   back is no answer to use (a non-2xx status, an answer too large). Tally
//   may have acted on the request.
// An answer is handed on only whole, so no reader ever sees part of one.
// Both transport errors derive from TallyTransportError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tally/records.hpp"
#include "tally/xml.hpp"
#include "util/errors.hpp"

namespace zandrel::tally {

struct TallyTransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The slowest answer that is not a time-out, in bytes a second.
inline constexpr long long kMinAnswerRate = 1024;
// No company's answer comes near this size: a read that passes it is
// refused, so an endless answer cannot take all the memory.
inline constexpr long long kMaxAnswerBytes = 768ll << 20;
// The most of a bad answer that is saved for diagnosis.
inline constexpr size_t kSavedAnswerBytes = 4u << 20;

struct TallyAnswerError : TallyError {
    using TallyError::TallyError;
};

struct TallyTimeout : TallyTransportError {
    TallyTimeout() : TallyTransportError("timed out") {}
};
// Said of an export answer with neither a collection nor any object of the
// type (Tally's "Unknown Request", an envelope with STATUS 0 and empty
// DATA): it tells nothing of what Tally holds, so it never reads as "none".
inline constexpr const char* kNoCollection =
    "Tally's answer held no collection, so it tells nothing of what Tally holds. Try again.";
// Said whenever an answer did not come whole: reset, closed before its
// declared length or before its closing element. Nothing of it is used.
inline constexpr const char* kConnectionBrokeOff =
    "The connection to Tally broke off before its answer was complete, so nothing was taken from it. Try again.";
struct TallyConnectionLost : TallyTransportError {
    TallyConnectionLost() : TallyTransportError(kConnectionBrokeOff) {}
    using TallyTransportError::TallyTransportError;
};

// The user's words for a transport error of a request to Tally at `url`
// (left out of the words when empty).
std::string transport_message(const TallyTransportError& e, const std::string& url = {});

// Progress of a request: -1 when it starts waiting for Tally, then the running
// count of answer body bytes after each piece of at most 65536 bytes.
using BytesCallback = std::function<void(long long)>;

// Where an answer that could not be parsed is saved ("tally_bad_response.xml"
// inside it): the program's data folder unless set (tests). Process-wide.
void set_data_dir(const std::filesystem::path& dir);
std::filesystem::path data_dir();

// The options of one Export Collection request. Dates are ISO "YYYY-MM-DD"
// or Tally's "YYYYMMDD"; empty means "not sent".
struct CollectionQuery {
    std::string company;
    std::string from_date;
    std::string to_date;
    std::vector<std::string> filters;  // TDL formulas, one named filter each
    std::string child_of;
    std::string name = "ZandrelColl";
};

class TallyClient {
public:
    explicit TallyClient(std::string url = "http://localhost:9000", double timeout = 180);
    TallyClient(const TallyClient& other);
    TallyClient& operator=(const TallyClient& other);

    // ---- settings (thread-safe) ---------------------------------------------
    std::string url() const;
    void set_url(std::string url);
    double timeout() const;          // seconds, the limit of each single wait
    void set_timeout(double seconds);
    BytesCallback on_bytes() const;
    void set_on_bytes(BytesCallback cb);  // an empty function removes it
    // The largest answer read (kMaxAnswerBytes; tests lower it).
    long long max_answer() const;
    void set_max_answer(long long bytes);

    // ---- transport ----------------------------------------------------------
    // Sends one request text (an ENVELOPE) and returns the answer, decoded and
    // cleaned. Raises TallyError or a TallyTransportError (see above).
    std::string post(const std::string& xml);
    // post, with the whole exchange (connecting, sending, the answer) cut
    // `whole_seconds` after it began, however Tally keeps it going (blanks
    // trickling above kMinAnswerRate): a caller that must know until when a
    // request may still be open (an import whose answer may never come) can
    // count on it. Cut once the request went out whole: TallyTimeout.
    std::string post(const std::string& xml, double whole_seconds);
    // post + parse; raises TallyError for an answer that is no XML (with the
    // diagnosis of the program on the port) or that carries a LINEERROR.
    std::unique_ptr<XmlElement> post_parse(const std::string& xml);
    // True when anything answers with a success status; false on TallyError.
    // Transport errors after the request went out pass to the caller.
    bool ping();
    // Sends a report request; returns the decoded (not cleaned) answer text.
    // Raises TallyError "Could not connect to Tally (<url>). [...]" or
    // "Tally error: ..." for a LINEERROR in the answer.
    std::string post_report(const std::string& xml);

    // ---- collection exports -------------------------------------------------
    // The static-variables block for a company and period; `extra` entries are
    // written as <key>escaped value</key> in order.
    static std::string static_vars(const std::string& company = {}, const std::string& from_date = {},
                                   const std::string& to_date = {},
                                   const std::vector<std::pair<std::string, std::string>>& extra = {});
    // The Export Collection request text.
    static std::string collection_xml(const std::string& obj_type, const std::vector<std::string>& fetch,
                                      const CollectionQuery& q);
    // Sends one Export Collection request and returns the object elements.
    std::vector<XmlElement> export_collection(const std::string& obj_type, const std::vector<std::string>& fetch,
                                              const CollectionQuery& q = {});
    // The same, handing each object element over as soon as it is complete
    // (the whole answer is never held as a tree). When the call raises (an
    // unreadable answer, a LINEERROR after the objects), some elements may
    // already have been handed over: the caller keeps what it built only when
    // the call returns.
    void export_collection_each(const std::string& obj_type, const std::vector<std::string>& fetch,
                                const CollectionQuery& q, const std::function<void(const XmlElement&)>& on_object);

    // ---- company list and small masters -----------------------------------
    std::vector<TallyCompanyRecord> companies();
    std::vector<GroupRecord> groups(const std::string& company);
    std::vector<VoucherTypeRecord> voucher_types(const std::string& company);
    std::vector<StockGroupRecord> stock_groups(const std::string& company);
    std::vector<CostCategoryRecord> cost_categories(const std::string& company);
    std::vector<GodownRecord> godowns(const std::string& company);
    std::vector<UnitRecord> units(const std::string& company);
    std::vector<CostCentreRecord> cost_centres(const std::string& company);
    // None when Tally has not loaded a company of exactly this name.
    std::optional<CompanyInfoRecord> company_info(const std::string& company);

    // ---- vouchers -----------------------------------------------------------
    static const std::vector<std::string> kVoucherFetch;
    // The collection read. `min_alter_id` 0 or none reads every voucher.
    std::vector<VoucherRecord> vouchers(const std::string& company, const std::string& from_date,
                                        const std::string& to_date, std::optional<std::int64_t> min_alter_id = {});
    // The fast report read; gives the same records as `vouchers`.
    std::vector<VoucherRecord> vouchers_fast(const std::string& company, const std::string& from_date,
                                             const std::string& to_date, std::optional<std::int64_t> min_alter_id = {});
    // The fast report's answer as Tally sent it; `parse_fast` reads it.
    std::string vouchers_fast_text(const std::string& company, const std::string& from_date,
                                   const std::string& to_date, std::optional<std::int64_t> min_alter_id = {});
    std::vector<VoucherIndexRow> voucher_index(const std::string& company, const std::string& from_date,
                                               const std::string& to_date, bool fast = true);
    // How many vouchers the index of the period lists, counted by Tally
    // ($$NumItems over the same collection): a few bytes of answer whatever
    // the period holds. Raises TallyError "voucher count: ..." for an answer
    // without a count.
    std::int64_t voucher_count(const std::string& company, const std::string& from_date, const std::string& to_date);
    // How many vouchers of the period Tally lists on each day ("YYYY-MM-DD"),
    // in one answer: Tally groups the same collection by date and sums one
    // per voucher. A day with none has no entry. Raises TallyError
    // "voucher count: ..." for an answer it cannot read.
    std::map<std::string, std::int64_t> voucher_day_counts(const std::string& company, const std::string& from_date,
                                                           const std::string& to_date);
    // The same in two steps: Tally is asked now, and the returned step
    // (callable once, on any thread) reads its answer.
    std::function<std::vector<VoucherIndexRow>()> voucher_index_later(const std::string& company,
                                                                      const std::string& from_date,
                                                                      const std::string& to_date, bool fast = true);

    // ---- ledgers, parties, stock items -------------------------------------
    std::vector<LedgerRecord> ledgers(const std::string& company, const std::string& to_date = {}, bool closing = true);
    PartyDetailsMap party_details(const std::string& company);
    std::vector<StockItemRecord> stock_items(const std::string& company, const std::string& to_date = {});

    // ---- balances and bills on a date --------------------------------------
    // Closing balances of the named ledgers; a name Tally does not return has
    // no entry. Names are matched exactly as given.
    std::map<std::string, double> ledger_closings(const std::string& company, const std::vector<std::string>& names,
                                                  const std::string& to_date = {});
    BalancesOn balances_on(const std::string& company, const std::string& books_from, const std::string& on_date);
    // Bills pending at the end of the period; none when no bill was found.
    // Only Tally's refusal of an object type is swallowed: a lost connection,
    // a time-out, or both types refused raise.
    std::optional<std::vector<OpeningBillRecord>> bills_on(const std::string& company, const std::string& books_from,
                                                           const std::string& on_date);
    std::optional<LiveLedgerBalance> ledger_live_balance(const std::string& company, const std::string& ledger,
                                                         const std::string& to_date = {});

    // ---- voucher user fields -----------------------------------------------
    std::vector<VoucherIdRow> voucher_ids(const std::string& company, const std::string& from_date,
                                          const std::string& to_date);
    VoucherUsersMap voucher_users(const std::string& company, const std::vector<std::string>& guids,
                                  const std::string& from_date, const std::string& to_date,
                                  const std::vector<std::string>& fields);
    // A candidate drops out only when Tally refuses that field; connection
    // failures and time-outs are raised.
    ProbedFieldsMap probe_user_fields(const std::string& company, const std::string& from_date,
                                      const std::string& to_date, const std::vector<std::string>& candidates);

private:
    struct Settings {
        std::string url;
        double timeout = 180;
        BytesCallback on_bytes;
        long long max_answer = kMaxAnswerBytes;
    };
    Settings snapshot() const;
    void waiting_();
    void report_(long long count);
    // One HTTP POST; `report_errors_long` chooses the long connection message.
    std::string exchange_(const std::string& xml, bool long_message, double whole_seconds = 0);
    std::string port_() const;

    mutable std::mutex mu_;
    Settings s_;
};

// ---- module functions: decoding and cleaning ---------------------------------

// Answer bytes to UTF-8 text, whatever encoding Tally chose (UTF-8 with or
// without a mark, UTF-16 with or without one, code page 1252). Never fails.
std::string decode_reply(std::string raw);
// Removes characters XML forbids and flattens namespace prefixes. Never fails.
std::string clean_xml(std::string text);

// ---- module functions: values ------------------------------------------------

// XML text escape: & first, then > and <. Quotes are left alone.
std::string escape(std::string_view s);
// The text escape plus `"` as &quot;: for a name written inside a
// double-quoted attribute of an import (LEDGER NAME, VOUCHER VCHTYPE), where a
// bare quotation mark would end the attribute and let the rest of the name
// become markup.
std::string escape_attr(std::string_view s);
// The first number in the text (commas dropped), 0.0 when none.
double number_value(std::string_view s);
// The whole part (toward zero) of number_value.
std::int64_t whole_number_value(std::string_view s);
// The unit word after the number ("12 Nos = 1 Box" -> "Nos").
std::string unit_of(std::string_view s);
// Tally's date text to ISO, "" when unreadable.
std::string tdate(std::string_view s);
// ISO date text to YYYYMMDD (every "-" removed). Not validated: use
// `checked_tally_date` for dates that come from outside.
std::string to_tally_date(std::string_view s);
// Validates an ISO "YYYY-MM-DD" or "YYYYMMDD" date and gives YYYYMMDD;
// raises ValidationError for anything else. "" stays "".
std::string checked_tally_date(std::string_view s);
// A TDL field name: a letter, then letters, digits or "_", at most 40 in all.
// Field names go into a request's fetch list unescaped, so the client asks
// for no other.
bool is_field_name(std::string_view s);
// True only for "yes" in any letter case, blanks around ignored.
bool yes(std::string_view s);
// Stripped text of the first direct child `tag`, `def` when none or empty.
std::string txt(const XmlElement* el, std::string_view tag, std::string_view def = {});
// The text of the first direct child `tag` as Tally wrote it, blanks and line
// breaks around it kept; empty when none. For free text Tally keeps as typed.
std::string typed_txt(const XmlElement* el, std::string_view tag);
// The name rule: attribute NAME when present and non-empty, else child NAME.
std::string name_of(const XmlElement& el);

// ---- module functions: vouchers --------------------------------------------

VoucherRecord parse_voucher(const XmlElement& v);

// The fast report read.
extern const char* const kFastVersion;  // "1"
struct FastLine {
    char letter;
    std::string collection;
    std::vector<std::string> formulas;
    std::string sub_lines;  // letters, in explode order
};
using FastLineTable = std::vector<FastLine>;
const FastLineTable& fast_lines();   // V, L, B, K, C, I, A
const FastLineTable& index_lines();  // V with guid, alter id, date
const FastLineTable& count_lines();  // one V line: the count of the report's vouchers
const FastLineTable& day_count_lines();  // V per day: its date and the count of its vouchers
std::string fast_report_xml(const std::string& static_vars, std::optional<std::int64_t> min_alter_id = {},
                            const FastLineTable* lines = nullptr, const std::string& report = "KivoFastVch",
                            const std::string& fetch = "Narration, PartyLedgerName, Reference, AllLedgerEntries, AllInventoryEntries",
                            const std::string& more_tdl = "");  // further definitions, written as they are
// Static variables of a report request: the export format is
// "XML (Data Interchange)".
std::string report_static_vars(const std::string& company, const std::string& from_date, const std::string& to_date);
// Parses the fast report's answer; raises TallyError "fast read: ...".
std::vector<VoucherRecord> parse_fast(std::string_view text);
// One fast-read field value: character references decoded (HTML rules),
// forbidden control characters removed, white space trimmed.
std::string unesc(std::string_view s);
// `unesc` without the trim: a fast-read value of free text Tally keeps as
// typed, read as `typed_txt` reads it from a collection.
std::string unesc_typed(std::string_view s);
// Parses the count's answer; raises TallyError "voucher count: ..." when it
// holds no whole number.
std::int64_t parse_count(std::string_view text);
// Parses the day counts' answer; raises TallyError "voucher count: ..." for a
// line that is no date and a whole number above 0, or a day given twice.
std::map<std::string, std::int64_t> parse_day_counts(std::string_view text);
// Parses the fast index answer; raises TallyError "fast read: ..." for a row
// whose shape it cannot read.
std::vector<VoucherIndexRow> parse_fast_index(std::string_view text);

// Compares a collection read and a fast read of the same window: "" when they
// agree, else one line naming the first difference.
std::string compare_reads(const std::vector<VoucherRecord>& normal, const std::vector<VoucherRecord>& fast);

// "" when every voucher of a read that is not cancelled holds a line and its
// ledger lines add up to within a paisa (the test the copy's own check makes
// of its stored vouchers), else one line naming the first that does not.
std::string unbalanced_voucher(const std::vector<VoucherRecord>& vs);

}  // namespace zandrel::tally
