#pragma once
// The notes of voucher attempts on disk, for confirm only (post_once.hpp
// says what they are for). The notes file is entries_attempts.json in the
// log folder: a list of the records open_attempts gives. Changes since it
// was last written whole are lines of entries_attempts.changes.jsonl beside
// it, each on the disk before the call returns; the file is written whole
// (temporary file and rename) once the changes outnumber the open notes, so
// a post costs the same with ten thousand old notes as with none.
//
// The process keeps every open note in memory too, read from the files
// once. Before each use their stamps are compared with those this unit
// left: files changed by anything else (restored, damaged, emptied,
// deleted) are read again and every note memory holds that they lack is
// written back, so a voucher whose outcome is open stays open as long as
// either knows it. Changes are made under the module's own lock; a note
// that cannot be written throws (std::exception), so a caller that must not
// send without it can refuse.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "entries/post_once.hpp"

namespace zandrel::entries::attempts {

inline constexpr const char* kNotesFile = "entries_attempts.json";

// Notes the attempt of draft `d` (state "sending") before its request goes
// out, `sent` telling how long it may reach Tally; a note of the same draft
// is replaced.
void note_sending(const EntryDraft& d, const std::string& identity, const Arrival& sent);
// The answer never came: the note of the draft stays open as "unknown",
// reaching Tally possibly until `sent` says (kept as it was when {0, 0}).
void note_unknown(const std::string& draft_id, const std::string& why, const Arrival& sent);
// Tally's answer, or a look in Tally, settled the attempt of the draft: its
// note goes.
void settle(const std::string& draft_id);
// Tally took the attempt of the draft (its answer said so, or a look found
// it there, `tally_id` its voucher id or 0): the note stays, state "posted"
// with "posted_at", so that a draft of the same voucher made after a kill is
// looked for in Tally first. `reported`: the user has been told it is in
// Tally (a look for another draft found it), so a draft made afterwards says
// so and is sent as a second voucher when confirmed. A draft without a note
// changes nothing. Posted notes are kept kKeepPostedDays days.
void note_posted(const std::string& draft_id, std::int64_t tally_id, bool reported);
inline constexpr int kKeepPostedDays = 7;
// The entry page showed the posted attempt of the draft as posted: its note
// keeps "answered", so that a draft of the same voucher made on that page
// later, after a restart or a restore too, is a second voucher on purpose
// (tell_answered). A draft without a posted note changes nothing; throws
// when the change cannot be written.
void note_answered(const std::string& draft_id);
// settle for several drafts with one write.
void settle_all(const std::vector<std::string>& draft_ids);

// The open notes of the company that a look in Tally may settle now: those
// noted before `before` (a time as the notes write it) of no voucher being
// posted in this process, of at most `days` dates (the dates of the oldest
// notes first). In the shape open_attempts gives.
std::vector<Json> due_for_look(const std::string& company, std::size_t days, const std::string& before);

// Runs `replace` (which puts other files in the folder's place, as a restore
// does) under the notes' lock, then writes back every note it dropped, open
// or posted (a posted note wins over an open one of the same draft). Returns
// the titles of the open notes and of the posted ones, which the caller
// names to the user; "replace"'s exceptions pass after the notes were
// written back.
struct Kept {
    std::vector<std::string> open, posted;
};
Kept keep_across(const std::function<void()>& replace);

// Writes the notes file whole with every change so far: a copy of that file
// alone then holds every open note (a backup takes it so).
void fold();

// For a restore that put another notes file at `live` while the old one
// waits at `before` ("" when there was none): every open note of the old
// content, with the changes beside `live` (which were made over it), is
// added to the new one. Takes no lock: it runs inside keep_across, or
// at a start before any post. Throws std::exception.
void carry_open_notes(const std::filesystem::path& before, const std::filesystem::path& live);

// What finds draft `d` in Tally again: {date, voucher_type, party, mark,
// amount and amount_of, bill_no (when the draft has them)}.
Json find_of(const EntryDraft& d);

// One voucher (company and identity) posted by one caller at a time in this
// process: the claim holds it until the object goes, and no claim is held
// while another holds a voucher same_voucher links to it (the same voucher
// with or without a caller's reference) or that is it with its date
// corrected (date_corrected_identity, either way). An empty identity claims nothing
// and always holds.
class Claim {
public:
    Claim(std::string company, std::string identity);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return held_; }
    // Whether some caller holds a claim on the voucher (or one linked to it)
    // now.
    static bool taken(const std::string& company, const std::string& identity);

private:
    std::string company_, identity_;
    bool held_ = false;
};

}  // namespace zandrel::entries::attempts
