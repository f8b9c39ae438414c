#pragma once
// What the confirmation unit's files share and nobody else uses.
#include <mutex>
#include <string>

#include "confirm/confirmation.hpp"
#include "util/json.hpp"

namespace zandrel::confirmation {

// The one lock of every writer of the store (never held during a relay call
// or a mail).
std::mutex& store_lock();
// The company's saved mobile numbers (party -> number), {} when none.
Json saved_mobiles_of(const std::string& company);
// The saved number of `party`, "" when none.
std::string saved_mobile(const Json& saved, const std::string& party);
// The confirmation message with the firm's details already read.
std::string message_for(const Firm& f, const Json& row);
// The status a stored row shows: its answer, else opened, sent or made.
std::string status_of(const Json& row);

}  // namespace zandrel::confirmation
