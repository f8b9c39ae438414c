#pragma once
// The notes of voucher attempts on disk, for confirm only (post_once.hpp
// says what they are for). The notes file is entries_attempts.json in the
// log folder: a list of the records open_attempts gives. Every change is one
// read, change and atomic write under the module's own lock; a note that
// cannot be written throws (std::exception), so a caller that must not send
// without it can refuse.
#include <string>

#include "entries/post_once.hpp"

namespace zandrel::entries::attempts {

// Notes the attempt of draft `d` (state "sending") before its request goes
// out; a note of the same draft is replaced.
void note_sending(const EntryDraft& d, const std::string& identity);
// The answer never came: the note of the draft stays open as "unknown".
void note_unknown(const std::string& draft_id, const std::string& why);
// Tally's answer, or a look in Tally, settled the attempt of the draft: its
// note goes.
void settle(const std::string& draft_id);

// What finds draft `d` in Tally again: {date, voucher_type, party, mark}.
Json find_of(const EntryDraft& d);

// One voucher (company and identity) posted by one caller at a time in this
// process: the claim holds it until the object goes. An empty identity
// claims nothing and always holds.
class Claim {
public:
    Claim(std::string company, std::string identity);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return held_; }

private:
    std::string company_, identity_;
    bool held_ = false;
};

}  // namespace zandrel::entries::attempts
