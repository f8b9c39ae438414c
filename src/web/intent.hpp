#pragma once
// The Tally add-on bridge: a question asked from inside TallyPrime (a GET or a
// POST of /intent, or the question file the add-on leaves behind) is answered
// in Tally mode and the answer goes back as one line of XML, the
// IntentEnvelope, telling the add-on to show a message, open a native Tally
// report, open a page of the web application, or show an error.
//
// Nothing here keeps state; the answer itself is kept by the application's
// answer cache. Any thread may call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::web {

namespace fs = std::filesystem;

// An ISO date as Tally reads it: "1-Apr-2024". Empty for empty input;
// ValidationError for text that is not YYYY-MM-DD.
std::string tally_date(std::string_view iso);

// "http://" + host + ":" + port, host "localhost" for 0.0.0.0 and 127.0.0.1.
std::string base_address(const std::string& server_host, int server_port);

// The twelve fields of the envelope, in their order.
struct IntentFields {
    std::string mode = "MESSAGE";
    std::string report, tally_report, ledger, group, item, stock_group, voucher_type, from_date, to_date;
    std::string message, url;
};

// "<ENVELOPE><INTENT>" + the twelve elements, values escaped (& < >) +
// "</INTENT></ENVELOPE>".
std::string envelope_xml(const IntentFields& f);

// The fixed envelope for a request that carries no question.
std::string empty_question_envelope();

// Fills the fields from an answer record (answer, rid, tally_action, drafts,
// links, datasets) by the mode rules. Fields set before a failure keep their
// values: the caller catches and turns the failure into MODE ERROR.
void fill_from_answer(IntentFields& f, const Json& answer, const std::string& base);

// Answers one question for the add-on. `ask` runs the question in Tally mode
// and returns the answer record. Failures never escape: AgentError and
// TallyError give MODE ERROR with their message; anything else is printed on
// standard error and gives MODE ERROR with "Type: message".
using IntentAsk = std::function<Json(const std::string& question, const std::optional<std::string>& company)>;
std::string intent_xml(const IntentAsk& ask, const std::string& base, const std::string& question,
                       const std::optional<std::string>& company);

// The question file: the question and (optionally) the company the add-on
// wrote, when the file was changed at most `max_age` seconds ago; the file is
// then emptied. (empty, nullopt) when there is none or on any error (logged
// as "[tdl] query file error: ...").
std::pair<std::string, std::optional<std::string>> read_tdl_query_file(const fs::path& path, double max_age,
                                                                       const LogFn& log);

// The question and company of an IntentRequest (decoded text): the first
// QUERY and COMPANY elements, any letter case, attributes allowed, three
// entities resolved, trimmed. No COMPANY element: nullopt.
struct IntentQuestion {
    std::string question;
    std::optional<std::string> company;
};
IntentQuestion parse_intent_request(std::string_view text);

// The diagnostic copy "last_tally_request.txt": the header block, the first
// 600 raw bytes as a byte literal, the decoded text.
std::string intent_diagnostic(const std::string& header_block, std::string_view raw, std::string_view decoded);

// The bytes as a Python-style byte literal: b'...'.
std::string bytes_literal(std::string_view bytes);

}  // namespace zandrel::web
