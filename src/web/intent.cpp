/*
 * Turns one question from the add-on into one XML envelope, taking the question from a request
 * body or a file. parse_intent_request and read_tdl_query_file both yield a question and an
 * optional company; intent_xml hands such a pair to `ask`, lets fill_from_answer turn the answer
 * record into fields, and ends in envelope_xml. Failures of asking or filling become fields too,
 * so the add-on gets an ERROR envelope in place of an exception.
 */
#include "web/intent.hpp"


#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/files.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "web/fault.hpp"
#include "web/http_text.hpp"

namespace zandrel::web {

namespace {

// Refers either into `obj` or to one shared empty array, so the result is valid only while `obj`
// lives and may be empty. A missing key and a value that is no array look alike to the caller.
const Json& nonempty_list(const Json& obj, const char* key) {
    static const Json empty = Json::array();
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return empty;
    return *it;
}

}  // namespace

// An empty date stays empty, which leaves its envelope element blank. The month is reduced by one
// to index the table and the day gets no leading zero: 2025-02-07 picks entry 1 and gives
// 7-Feb-2025.
std::string tally_date(std::string_view iso) {
    if (iso.empty()) return {};
    auto d = util::parse_iso(iso);
    if (!d) throw ValidationError("Invalid isoformat string: " + util::py_repr(iso));
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::to_string(static_cast<unsigned>(d->day())) + "-" + months[static_cast<unsigned>(d->month()) - 1] +
           "-" + std::to_string(static_cast<int>(d->year()));
}

std::string base_address(const std::string& server_host, int server_port) {
    std::string host = (server_host == "0.0.0.0" || server_host == "127.0.0.1") ? "localhost" : server_host;
    return "http://" + host + ":" + std::to_string(server_port);
}

std::string envelope_xml(const IntentFields& f) {
    // The pointers borrow from `f`, which outlives the array. An unset field still gets its
    // element, with empty content.
    const std::pair<const char*, const std::string*> els[] = {
        {"MODE", &f.mode},
        {"REPORT", &f.report},
        {"TALLYREPORT", &f.tally_report},
        {"LEDGERNAME", &f.ledger},
        {"GROUPNAME", &f.group},
        {"STOCKITEMNAME", &f.item},
        {"STOCKGROUPNAME", &f.stock_group},
        {"VOUCHERTYPENAME", &f.voucher_type},
        {"FROMDATE", &f.from_date},
        {"TODATE", &f.to_date},
        {"MESSAGE", &f.message},
        {"URL", &f.url},
    };
    std::string out = "<ENVELOPE><INTENT>";
    for (const auto& [name, value] : els) {
        out += '<';
        out += name;
        out += '>';
        out += util::escape_markup(*value);
        out += "</";
        out += name;
        out += '>';
    }
    out += "</INTENT></ENVELOPE>";
    return out;
}

std::string empty_question_envelope() {
    return "<ENVELOPE><INTENT><MODE>ERROR</MODE><MESSAGE>Question is empty (the server did not receive a "
           "question). See data\\last_tally_request.txt.</MESSAGE></INTENT></ENVELOPE>";
}

void fill_from_answer(IntentFields& f, const Json& ans, const std::string& base) {
    if (!ans.is_object()) throw std::runtime_error("the answer is not a record");
    Json action = ans.contains("tally_action") ? ans["tally_action"] : Json();
    // Message and address are set before the mode is chosen: a dataset answer keeps this address,
    // while drafts and links replace it below. A missing rid throws here.
    f.message = util::cp_cut(util::member_json_text(ans, "answer"), 900);
    f.url = base + "/?rid=" + util::json_text(ans.at("rid"));
    const Json& drafts = nonempty_list(ans, "drafts");
    const Json& links = nonempty_list(ans, "links");
    const Json& datasets = nonempty_list(ans, "datasets");
    // The first match wins, and with none the mode stays MESSAGE. Two drafts and a link open the
    // second draft, since drafts rank above links and back() takes the last. An action that is not
    // explicit is passed over even if it names a report.
    if (action.is_object() && util::truthy(action.value("explicit", Json(false)))) {
        f.mode = "TALLY";
        f.report = util::json_text(action.at("report"));
        f.tally_report = util::json_text(action.at("tally_report"));
        f.ledger = util::member_json_text(action, "ledger");
        f.group = util::member_json_text(action, "group");
        f.item = util::member_json_text(action, "item");
        f.stock_group = util::member_json_text(action, "stock_group");
        f.voucher_type = util::member_json_text(action, "voucher_type");
        f.from_date = tally_date(util::member_json_text(action, "from_date"));
        f.to_date = tally_date(util::member_json_text(action, "to_date"));
    } else if (!drafts.empty()) {
        f.mode = "BROWSER";
        f.url = base + "/entry?id=" + util::json_text(drafts.back().at("id"));
    } else if (!links.empty()) {
        f.mode = "BROWSER";
        f.url = base + util::json_text(links.back().at("url"));
    } else if (!datasets.empty()) {
        f.mode = "BROWSER";
    }
}

std::string intent_xml(const IntentAsk& ask, const std::string& base, const std::string& question,
                       const std::optional<std::string>& company) {
    // Declared outside the try so that values stored before a failure survive: a bad from_date
    // still sends the url and report, with mode and message overwritten by the handler.
    IntentFields f;
    try {
        Json ans = ask(question, company);
        fill_from_answer(f, ans, base);
    } catch (const AgentError& e) {
        f.mode = "ERROR";
        f.message = e.what();
    } catch (const TallyError& e) {
        f.mode = "ERROR";
        f.message = e.what();
    } catch (const tally::TallyTransportError& e) {
        f.mode = "ERROR";
        f.message = tally::transport_message(e);
    } catch (const std::exception& e) {
        print_fault("intent", e);
        f.mode = "ERROR";
        f.message = error_type_name(e) + ": " + e.what();
    }
    return envelope_xml(f);
}

std::pair<std::string, std::optional<std::string>> read_tdl_query_file(const fs::path& path, double max_age,
                                                                       const LogFn& log) {
    try {
        std::optional<double> modified = platform::modified_seconds(path);
        if (!modified) return {"", std::nullopt};
        double mtime = *modified;
        double now = util::now_seconds();
        // With a `max_age` of 30, a file changed 31 seconds ago gives no question and is left as
        // it is.
        if (now - mtime > max_age) return {"", std::nullopt};
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("cannot read " + path.string());
        in.close();
        std::string text;
        // The mark decides the byte order and substr(2) drops it. Decoding is strict, so a broken
        // file throws before it has been emptied.
        if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE)
            text = utf16_to_utf8(std::string_view(raw).substr(2), true, true);
        else if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE &&
                 static_cast<unsigned char>(raw[1]) == 0xFF)
            text = utf16_to_utf8(std::string_view(raw).substr(2), false, true);
        else {
            std::string_view body = raw;
            if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
            if (util::valid_utf8(body)) text = std::string(body);
            else text = *cp1252_to_utf8(raw, true);
        }
        std::vector<std::string> lines;
        size_t pos = 0;
        // For "Q\r\nC" the first pass ends at 1, steps over the \n and resumes at 3; the second
        // takes "C" and moves to 5, past the size of 4. Blank lines are dropped, so the company is
        // the second line with content.
        while (pos <= text.size()) {
            size_t end = text.find_first_of("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            std::string line = util::trim(std::string_view(text).substr(pos, end - pos));
            if (!line.empty()) lines.push_back(std::move(line));
            if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
            pos = end + 1;
        }
        {
            // Truncating keeps a later call from asking the same question again. When the file
            // cannot be opened for this, the question already read is discarded as well.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("cannot empty " + path.string());
        }
        if (log) log("[tdl] question read from file: " + (lines.empty() ? std::string("[]") : "[" + util::py_repr(lines[0]) + "]"));
        std::string q = lines.empty() ? std::string() : lines[0];
        std::optional<std::string> company;
        if (lines.size() >= 2) company = lines[1];
        return {q, company};
    } catch (const std::exception& e) {
        if (log) log(std::string("[tdl] query file error: ") + e.what());
        return {"", std::nullopt};
    }
}

IntentQuestion parse_intent_request(std::string_view text) {
    // The lazy group stops at the first closing tag, so two QUERY elements are not read as one,
    // and kDotAll lets a question span lines.
    static const util::Regex query_re("<QUERY[^>]*>(.*?)</QUERY>",
                                      util::Regex::kIgnoreCase | util::Regex::kDotAll | util::Regex::kUnicodeClasses);
    static const util::Regex company_re("<COMPANY[^>]*>(.*?)</COMPANY>",
                                        util::Regex::kIgnoreCase | util::Regex::kDotAll | util::Regex::kUnicodeClasses);
    auto unescape = [](std::string s) {
        s = util::replace_all(std::move(s), "&lt;", "<");
        s = util::replace_all(std::move(s), "&gt;", ">");
        // The ampersand is resolved last so that text is unescaped only once: "&amp;lt;" becomes
        // "&lt;", where the opposite order would give "<".
        s = util::replace_all(std::move(s), "&amp;", "&");
        return util::trim(s);
    };
    IntentQuestion out;
    if (auto m = query_re.search(text)) out.question = unescape(m->str(1));
    if (auto m = company_re.search(text)) out.company = unescape(m->str(1));
    return out;
}

std::string bytes_literal(std::string_view bytes) {
    bool has_sq = bytes.find('\'') != std::string_view::npos;
    bool has_dq = bytes.find('"') != std::string_view::npos;
    // Double quotes are used only when they avoid escaping: it's becomes b"it's", while input
    // holding both kinds keeps single quotes and escapes the inner ones.
    char q = (has_sq && !has_dq) ? '"' : '\'';
    std::string out = "b";
    out += q;
    // Reading each byte as unsigned keeps 0xFF at 255, printed as \xff; a negative char would
    // widen to more hexadecimal digits than `buf` holds.
    for (unsigned char c : bytes) {
        char buf[8];
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

// Only the raw bytes are capped; the headers and the decoded text go in whole.
std::string intent_diagnostic(const std::string& header_block, std::string_view raw, std::string_view decoded) {
    std::string out = "HEADERS:\n";
    out += header_block;
    out += "\nRAW BYTES (first 600): ";
    out += bytes_literal(raw.substr(0, 600));
    out += "\n\nDECODED:\n";
    out += decoded;
    return out;
}

}  // namespace zandrel::web
