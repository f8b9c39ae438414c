#pragma once
// The link of this PC to the user's chartered accountant (CA) through the
// maker's relay server. The accountant's side gives the user a code; once
// linked, the PC pushes a summary of every synced company (dues around today
// with their filed marks, the GST checks and summary of the previous month, a
// few figures, the settings, the balance-confirmation counts) every 30
// minutes, and applies the filing ticks the accountant sends back to the
// compliance calendar's marks.
//
// What lives where: ca_link.cpp (the stored link, link, unlink, status),
// ca_push.cpp (summary, push, the "ca-push" thread).
//
// Who may call: the accountant-link routes (connection threads), the
// "ca-push" thread and the push thread a link starts. Relay exchanges go
// through the phone companion's relay client, given by the caller; the
// threads this unit starts run through that client's `spawn`, so the
// application waits for them when it goes away.
//
// State: "ca_link.json" in the data folder (the link, written whole through
// the shared state writer) and, in memory only, the outcome of the last push
// (`last_push`, `error`) and whether one is running. At most one push runs at
// a time: a push that finds one running returns at once.
//
// Errors: `link` raises a ValidationError with the relay's words; `push`
// never raises, its failure ends in the state's `error`.
#include <optional>
#include <string>

#include "util/dates.hpp"
#include "util/json.hpp"

namespace zandrel::core {
class AppContext;
}
namespace zandrel::mobile {
class Mobile;
}

namespace zandrel::ca {

// Seconds between two pushes of the "ca-push" thread, and before the first.
inline constexpr double kEvery = 1800;
inline constexpr double kFirstWait = 90;

// ---- the link ---------------------------------------------------------------------

// The stored link record; {} when missing, unreadable or not a JSON object.
Json link_info();
// Writes the record (UTF-8, non-ASCII kept, indent 1). Throws on failure.
void save(const Json& record);
// The name the accountant's side shows for this PC: the first synced
// company, else "Kivo AI client".
std::string client_name(core::AppContext& app);
// Links with the code (text, trimmed, upper case): {ok, ca}; stores the
// record {code, the relay's `ca` fields, linked (today)} and starts a push on
// a thread of its own. ValidationError with the relay's error (default
// AppContext::kServerNoAnswer), or AppContext::kNoServerAddress when no relay
// address is set.
Json link(core::AppContext& app, mobile::Mobile& relay, const Json& code);
// Tells the relay (any failure ignored) and deletes the record. {ok: true}.
Json unlink(mobile::Mobile& relay);
// {ok, linked, ca, last_push, error}.
Json status();

// ---- the push ---------------------------------------------------------------------

// The summary of every synced company whose copy opens: {companies, version 1}.
Json summary(core::AppContext& app, std::optional<util::Date> today = std::nullopt);
// One push when linked and none runs: sends the summary, applies the filing
// ticks of the answer, acknowledges them and logs "[ca] N filed tick(s) from
// the CA". Never throws.
void push(core::AppContext& app, mobile::Mobile& relay);
// Starts the "ca-push" thread: a push after `first_wait` seconds, then every
// `every` seconds while linked, until the application's stop event is set.
void start(core::AppContext& app, mobile::Mobile& relay, double first_wait = kFirstWait, double every = kEvery);

// Puts the in-memory state back as at start (tests).
void reset_state();
// Whether a push is running (tests).
bool pushing();

}  // namespace zandrel::ca
