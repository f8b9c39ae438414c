#pragma once
// Writing into Tally at most once, and only what Tally can read.
//
// A voucher import whose answer never came (Tally timed out or broke off after
// taking the whole request), or whose answer is no import answer (empty, an
// HTTP error status, a page or text: import_answered), may be in Tally. Its outcome is "not known yet",
// never "rejected": the draft's status becomes "unknown" (besides "draft",
// "posting" and "done") and its result carries `unknown` true. Before such a
// voucher is sent again it is looked for in Tally by what the program wrote
// into it: a narration mark "[Kivo ref <key>]" when the caller gave a key,
// else its voucher number, else its reference (number and reference only
// together with the party). Found, it counts as posted and nothing is sent.
// Callers that keep a durable record of the intent (the posting pipeline's
// register of references) pass `maybe_sent` after a restart; an in-memory
// draft remembers an unknown outcome itself.
//
// Drafts live in memory, so the same voucher drafted again after a restart is
// a new draft. Every voucher attempt is therefore also noted on disk
// (entries_attempts.json beside the entries log) under what the voucher is
// (voucher_identity) before its request goes out, and the note is removed
// once Tally's answer settles it. A note left open (no answer came, or the
// program ended mid-way) makes confirm look for that earlier attempt in Tally
// before any draft of the same voucher is sent: found, the new draft counts
// as posted and nothing is sent; not there, the note is settled and the post
// goes on. Two drafts of one voucher are never sent at the same moment.
//
// Every drafting path refuses names and texts holding characters XML cannot
// carry before a draft is shown (check_tally_text), naming the field; the
// draft store's maker checks the whole request as the last guard.
//
// Threads: as entries.hpp. The posting hook is read under its own lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entries/entries.hpp"
#include "util/xml_chars.hpp"

namespace zandrel::entries {

// EntryError "<field> has a character that Tally cannot read (U+000B) -
// please remove it" when `value` holds a character XML 1.0 cannot carry
// (or bytes that are no UTF-8, shown as U+FFFD), or any other control
// character but the tab and line breaks of a text of many `lines`.
void check_tally_text(std::string_view field, std::string_view value,
                      util::TextLines lines = util::TextLines::one);

// A voucher number, reference or bill name as Tally keeps it: a text
// trimmed of white space at both ends (Tally stores " CHQ 77 " as "CHQ 77",
// so the untrimmed text would never find it again); any other value as it is.
Json tally_trimmed(const Json& value);

// The narration mark of a voucher identified by `key`: "[Kivo ref <key>]".
std::string narration_mark(std::string_view key);
// A fresh mark key ("K-" and eight hexadecimal characters) for a voucher the
// user typed when neither its number nor its reference will find it in
// Tally; "" when one of them will.
std::string mark_for(const VoucherRequest& r);
std::string mark_for(const Json& voucher_number, const Json& reference);
// The bill numbers the user gave a voucher draft, kept as its data
// "bill_no": {reference, bill (the bill-wise name of the party's line, given
// or taken from the reference or number; never one the program makes up or
// picks)}, each trimmed and only when not empty; null when neither.
Json bill_no_data(const Json& reference, const std::string& bill);
// The bill-wise name the program makes up for a party's line given no bill:
// `prefix` ("Zdr" for a typed entry, "KIVO" for an item invoice), the
// voucher's Tally date and four random hexadecimal characters.
std::string made_up_bill_name(std::string_view prefix, std::string_view tally_date);
// Whether `name` has the form made_up_bill_name gives: no bill of the user's.
bool is_made_up_bill_name(std::string_view name);
// The value of a voucher draft's data "amount_of" when its "amount" is the
// party's own line (an item invoice): a look compares it with that line in
// Tally. Without it the amount is the voucher's debits.
inline constexpr const char* kPartyAmount = "party";
// The words the user reads while an outcome is not known.
inline constexpr const char* kNotKnownYet = "not known yet - checking Tally before sending again";

// draft_voucher with a mark key: the narration sent to Tally ends with
// narration_mark(mark) (the preview shows the narration as typed). An empty
// key drafts exactly as draft_voucher.
DraftPtr draft_voucher(Db& con, const std::string& company, const VoucherRequest& r, const std::string& mark);

// Whether Tally holds the voucher of draft `d` (same date and voucher type,
// not cancelled, carrying its mark). False for a draft with no mark or of
// another kind. Transport errors pass.
bool find_in_tally(tally::TallyClient& client, const EntryDraft& d);

// The first of `sends` (each {at, find} as a register of attempts keeps
// them, find as attempts::find_of gives it) that Tally holds, looked for on
// its own date by its mark: {ok true, found true, posted_at, tally_id, date
// (as Tally has it), differs (when amount or date differ from what was
// sent)}; null when Tally holds none. Sends without a mark are skipped.
// Transport errors pass.
Json look_for_sends(tally::TallyClient& client, const std::string& company, const Json& sends);

// confirm, at most once. An answer that never came is recorded as {ok false,
// unknown true, created 0, errors 0, line_errors ["not known yet - checking
// Tally before sending again (<why>)"]} and leaves the draft "unknown". A
// draft that is "unknown" (whether or not its note is still there), or any
// voucher draft when `maybe_sent`, or any draft of a voucher with an open
// noted attempt or made while one was open, is first looked for in Tally,
// every such attempt by its own mark: found, it is "done" with {ok true,
// found true, created 0} and nothing is sent, and the draft that made the
// attempt found shows "done" too; not found, it is sent; the look-up failing
// leaves it unknown. Not found, an attempt whose answer never came and that
// may still reach Tally (still_on_its_way) is no proof: EntryError
// not_answered_yet, the draft stays as it was and nothing is sent. An
// unknown result carries `sent_at`, when the attempt went out. An earlier draft whose attempt such a look found absent
// is taken over by the draft sent in its place: it shows as posted once that
// one is, and a confirm of it, or of any draft made while its attempt was
// open, looks for that one first. After an answer from Tally, old open notes
// of the company are looked for there: one not there is settled, one found
// is noted as posted. A
// voucher that nothing identifies in Tally is never sent again after an
// unknown outcome: EntryError "Not known yet whether Tally took ...". A draft
// of a voucher that another draft is posting at that moment, or whose attempt
// cannot be noted, is refused (EntryError) and nothing is sent; a draft
// refused because another draft of it is being posted shows that post's
// outcome once Tally holds it. A voucher Tally took stays noted on disk as
// posted before confirm returns: a draft of it made later (after a kill, or
// by another page) is looked for in Tally first and, found, is "done" with
// {found true, posted_at, tally_id, posted (those in words), differs (when
// amount or date differ)}; a draft made once a look told the user so is
// sent as a second voucher. A look by number or reference alone (no mark)
// that finds a voucher of another amount (its party's own line where the
// draft's amount is the party's, else its debits) counts neither way: the draft
// stays "draft" with {ok false, undecided true, tally_id, differs,
// line_errors [what was found, and that nothing was sent]}, the attempt's
// note stays open, and a confirm of that draft afterwards sends it. A look
// skips the vouchers Tally holds for other attempts of the same voucher
// (their posted notes' ids). A voucher found whose bill no. (its reference,
// or the bill-wise name of the party's line when the attempt was given one)
// is not the one the draft carries, both given, is another bill or this
// one corrected: unless another attempt of the draft's bill is found, the
// draft stays "draft" with {ok false, undecided true, tally_id, differs,
// line_errors ["Not posted, and nothing was sent: Tally holds a voucher of
// this party, date and amount (id 366) with bill no. B/1; this entry's is
// B/11. ..."]}, the attempt found is noted as posted, and a confirm of that
// draft afterwards sends it; a draft refused while another draft of the
// voucher was being posted is shown the same when their bill numbers
// differ. A bill no. on one side only is named in `differs` of a found
// result. Every attempt is logged as confirm logs it.
DraftPtr confirm_once(tally::TallyClient& client, const std::string& draft_id, bool maybe_sent);

// A look in Tally that does not find an attempt whose answer never came
// proves nothing while its request may still be on its way (held by a proxy,
// queued behind a long import in Tally): Tally can take it after the look,
// and a copy sent on the strength of that look would be the second. Such an
// attempt is therefore taken as absent only once kSettleTimeouts times the
// Tally time-out it went out with, and at least kMinSettleSeconds, have
// passed since its request ended; until then it is looked for (found, it
// counts as posted) but nothing is sent in its place.
inline constexpr int kMinSettleSeconds = 60;
inline constexpr int kSettleTimeouts = 3;

// How long one attempt may still reach Tally, in seconds since the epoch
// (UTC, so that a change of the PC's time zone moves neither). Every door
// keeps it with its attempt ("sent_s", "until_s") and asks only this.
struct Arrival {
    std::int64_t sent = 0;   // when the request went out
    std::int64_t until = 0;  // until when it may still reach Tally; 0: not at all
};
// An attempt whose request goes out now with a Tally time-out of `timeout`
// seconds: until its time-out and the settling time after it have passed,
// which holds should the program end before the request does, as the
// request is cut at request_time_left.
Arrival arrival_sent_now(double timeout);
// The seconds left now to the request of attempt `a` (sent with a Tally
// time-out of `timeout`) before it must be cut: its whole time-out from when
// it went out. A Tally that keeps the answer coming (blanks trickling) would
// otherwise keep the request open past what `a` counts on, and a kill then
// leaves a record that ends the wait too early. At least a millisecond.
double request_time_left(const Arrival& a, double timeout);
// `a` once its request ended now: it may reach Tally until the settling time
// of its own time-out has passed from now (a request that Tally kept open
// longer than its time-out counts from its end).
Arrival arrival_ended_now(Arrival a, double timeout);
// `record` with the fields of `a` ("sent_s", "until_s").
void keep_arrival(Json& record, const Arrival& a);
// The arrival kept with `record`; a record written before it was kept
// ("at" or "sent_at" as "YYYY-MM-DDTHH:MM:SS" local) counts from that time
// with `timeout`, the Tally time-out in force now. {0, 0} when neither is
// there (a record long settled).
Arrival arrival_of(const Json& record, double timeout);
// Whether an attempt may still reach Tally now.
bool still_on_its_way(const Arrival& a);
// Of two attempts, the one that may reach Tally the longest.
Arrival later_arrival(const Arrival& a, const Arrival& b);
// The words of a confirm refused while an earlier attempt that Tally did not
// hold may still reach it: "Tally has not answered for the earlier attempt of
// this entry (sent at 14:03:10) and may still take it, so nothing was sent
// now. Try again after 14:05:10: it is looked for in Tally then and sent only
// if it is not there." (times on the local clock; another day's with its
// date).
std::string not_answered_yet(const Arrival& a);

// What makes two voucher drafts the same voucher: the company aside, its
// type, date, party, voucher number and lines (each ledger, or stock item
// with its quantity and rate, with its debit and credit to the paisa), the
// order of the lines left out, and the caller's own reference (a ref_id
// the mark carries) when there is one. Narration, bill allocations and a
// mark made for a typed voucher play no part. "" for a ledger draft or a draft without lines.
std::string voucher_identity(const EntryDraft& d);

// Whether two voucher identities are of one voucher: equal, or equal but
// for a caller's reference that only one of them carries; the pipeline's key
// of a voucher known by its number alone counts as no caller's reference.
// False when either is "".
bool same_voucher(const std::string& a, const std::string& b);

// The calendar year in which the financial year (April to March) of a date
// written "YYYY-MM-DD" starts: 2025 from 2025-04-01 to 2026-03-31; none for
// a text not so written.
std::optional<int> financial_year_start_of(std::string_view iso);

// Whether a voucher sent dated `earlier`, whose outcome is open, may be the
// one sent again now dated `now` (both "YYYY-MM-DD"): its date corrected, or
// given it by the day it was sent. A `numbered` voucher (numbers start again
// each financial year, so one of a year further off is another voucher):
// when both dates are in one financial year or in two beside each other. One
// without a number: when `earlier` is the day before `now` (a voucher sent
// with no date takes the day it is sent, and one sent again after midnight
// the next). The same date is no correction: false.
bool date_corrected(std::string_view earlier, std::string_view now, bool numbered);

// Whether an attempt whose outcome is open, of identity `earlier`, may be the
// voucher of identity `now` with its date corrected (date_corrected): of one
// voucher type, both with the same voucher number (what else they hold
// aside), or neither with one and all else alike. A caller's reference that
// is the voucher number itself plays no part; two other ones that differ
// tell two vouchers apart.
bool date_corrected_identity(const std::string& earlier, const std::string& now);

// Whether two identities are held as one voucher while either is posted:
// same_voucher, or either one the other with its date corrected
// (date_corrected_identity, either way). A post of one keeps the other
// from being sent at the same time, and a draft so kept shows that post's
// outcome.
bool linked_while_posting(const std::string& a, const std::string& b);

// The warning a draft carries while an earlier attempt of the same voucher
// has no known outcome.
inline constexpr const char* kSentBeforeWithoutAnswer =
    "Sent to Tally before without an answer: it is looked for in Tally and sent again only if it is not there";

// A confirm refused because another draft of the same voucher is being
// posted: the refused draft shows that post's outcome once it is in Tally.
inline constexpr const char* kBeingPostedNow =
    "This same entry is being posted to Tally right now - this draft will show its outcome; do not press Post again";

// The warning a draft carries while an earlier attempt of the same voucher
// is known to be in Tally, no look having told the user yet.
inline constexpr const char* kPostedBefore =
    "Posted to Tally before: it is looked for in Tally first and not sent again if it is there";
// The warning of a draft made once the user was told the voucher is in
// Tally: "Already in Tally (posted <when>, id <n>) - posting this draft makes
// a second voucher".
std::string second_voucher_warning(const Json& note);
// "posted 10-06-2024 14:03, id 57" of a posted note or a found result
// ({posted_at, tally_id}); "" when neither is known.
std::string posted_words(const Json& o);

// The entry page is about to show draft `d` as posted (its confirm ended
// "done"): remembered in this process. Call before the answer goes out.
void note_answered(const EntryDraft& d);
// The answer showing draft `d` as posted went out: kept with its attempt's
// note on disk (attempts::note_answered), so that a restart and a restore
// keep it too. Only after the answer went out: a program ended before it
// did never told the user, and the same entry drafted again after a
// restart is then looked for in Tally first.
void keep_answered(const EntryDraft& d);
// For a draft just made on the entry page or in the chat: an earlier attempt of the same
// voucher that Tally took and that the entry page showed as posted counts
// as told, whether or not the program was restarted since. The draft then
// warns as second_voucher_warning says instead of kPostedBefore, and
// confirmed it is sent as a second voucher. A draft of a voucher posted
// through another door is looked for in Tally first, as before. Call before
// the draft is shown.
void tell_answered(EntryDraft& d);

// The noted attempts of this voucher (same_voucher) of the company whose
// outcome is open or that Tally took, and those whose outcome is open of it
// with its date corrected (date_corrected_identity), oldest first: {company, identity, draft, title, at, state
// ("sending", "unknown" or "posted"), find {date, voucher_type, party, mark,
// amount}, and for a posted one posted_at, tally_id and reported}. An
// unreadable note file is kept aside (logged) and reads as none.
std::vector<Json> open_attempts(const std::string& company, const std::string& identity);

// Tests: called at each step of a posting ("sending" just before the request
// goes out, "answered" when it came back, before anything is recorded) with
// the draft id; a hook that throws stands for the program ending there.
void set_posting_hook(std::function<void(std::string_view step, const std::string& draft_id)> hook);

}  // namespace zandrel::entries
