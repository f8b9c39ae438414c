#pragma once
// The registry of accounting sources (sources.json in the data folder):
// TallyPrime, always there, and the web software the user registers; exactly
// one is active. Every call reads the file anew; writers hold the module lock
// from loading to saving, readers take none (the file is replaced whole).
//
// A web software's `api_key` is stored protected (core/secret.hpp) and leaves
// this module in clear only through `get`; public views carry `api_key_set`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zandrel::sources {

// data folder / "sources.json".
std::filesystem::path file();

// The source types, the presets of the Software page and the features of the
// Tally source.
extern const Json kTypes;
extern const Json kPresets;
extern const std::vector<std::string> kTallyFeatures;
// {"active": "tally", "sources": [the built-in Tally record]}
Json default_registry();

// The registry after the repairs of loading (Tally record put back first,
// `active` naming a record). Missing, unreadable, not JSON or not an object:
// the default. A file that exists but is unreadable, not JSON or not an
// object is first renamed to "sources.json.bad-<time>", so that the next save
// cannot write over the registered software and its key, and
// `reset_notice` says so until the list is saved again.
Json load();
// "" or the sentence that tells the user the list was reset.
std::string reset_notice();
// Writes the registry (indent 2, CR LF, non-ASCII kept) through a temporary
// file; any clear `api_key` is stored protected. Call with the lock held.
void save_registry(const Json& registry);

// The record without `api_key`, plus api_key_set, type_label, ready, features.
Json public_view(const Json& record);

// The stored record of the first source with this id, `api_key` in clear.
std::optional<Json> get(const std::string& sid);
// The public view of the active source.
Json active();
// {ok, active, sources (public views), types, presets[, notice]}: `notice`
// is reset_notice() when there is one.
Json listing();
// Makes a source active; ValidationError "This software is not in the list".
Json select(const std::string& sid);
// Removes a source; ValidationError "Software not found" / "Tally cannot be
// removed". The active one removed makes Tally active.
bool remove(const std::string& sid);

// Adds or edits a web software from the Software page's body; returns the
// public view. ValidationError "This software type cannot be added",
// "Please enter the software name", "Tally cannot be edited".
Json save(const Json& body);
// The checks of a save applied to a whole registry (a restored file): the
// registry as saves would have written it. ValidationError for a record no
// save would keep; writes nothing.
Json checked_registry(const Json& registry);
// An id from the name, not in `taken`.
std::string slug(const std::string& name, const std::vector<std::string>& taken);
// Stores every non-null member of `values` on the source; returns the stored
// record (api_key in clear), or none when no source has the id.
std::optional<Json> set_meta(const std::string& sid, const Json& values);

// The connection test: {ok, message[, api[, info]]}. The Tally source is
// tested with `tally_ping` (none: not reachable), and a failure names
// `tally_port`, the port the program asks Tally on; a web software by a GET of
// url + "/kivo-ai/ping" and then of the url, each given `timeout` seconds to
// connect and `timeout` seconds of silence while the answer comes, up to 10
// redirects, and never sent through a proxy named in the environment. The
// bearer key never follows a redirect to another scheme, host or port.
// ValidationError "Software not found".
Json test(const std::string& sid, const std::function<bool()>& tally_ping = {}, int tally_port = 9000,
          double timeout = 8);

}  // namespace zandrel::sources
