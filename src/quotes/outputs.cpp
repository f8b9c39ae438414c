// How a stored quotation leaves the program: its PDF and file name, its
// WhatsApp text, the share link from the relay, and the phone's requests.
#include <algorithm>
#include <stdexcept>

#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::quotes {

namespace {

using util::truthy;
using util::member;

const char* const kUploadFailed = "Could not upload the PDF to the Kivo AI server";

// A stored ISO date as day-month-year (2024-04-05 -> 05-04-2024).
std::string day_first(const Json& v) {
    // An absent date gives an empty string, and text without a dash comes back as it is.
    auto pieces = util::split(util::python_text_if_truthy(v), "-");
    std::reverse(pieces.begin(), pieces.end());
    return util::join(pieces, "-");
}

// Anything but an array is returned as it is, as is a list that already fits.
Json first_n(const Json& list, std::size_t n) {
    if (!list.is_array() || list.size() <= n) return list;
    return Json(std::vector<Json>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)));
}

// Saving comes first because make_pdf looks the quotation up by the id that save returns. The file
// name, message and mobile are then taken from that stored record, not from what the phone sent.
std::pair<int, Json> phone_save(const std::string& company, util::sql::Db& con, const Json& body,
                                const std::string& who) {
    const std::string state = company_state(con, company);
    Json quote = member(body, "quote");
    // A missing quote becomes an empty object, which leaves it to save to judge the content.
    if (!truthy(quote)) quote = Json::object();
    Json saved = save(company, quote, state, who);
    auto [record, bytes] = make_pdf(company, saved["id"]);
    // The PDF is binary and JSON strings are text, so the bytes travel as base64.
    saved["pdf"] = util::base64_encode(bytes);
    saved["file"] = file_name(record);
    saved["text"] = wa_text(company, record);
    saved["mobile"] = util::python_text_if_truthy(member(record, "mobile"));
    return {200, saved};
}

}  // namespace

std::pair<Json, std::string> make_pdf(const std::string& company, const Json& qid) {
    Json q = get(qid);
    // The PDF is always made for the company the quotation belongs to.
    const Json& owner = member(q, "company");
    // The company passed in is used only when the record holds no company as a string.
    const std::string own = owner.is_string() ? owner.get<std::string>() : company;
    std::string state;
    {
        // The inner block closes this connection before the PDF is drawn, as only the state is
        // needed from it.
        util::sql::Db con = store::connect(own, true);
        state = company_state(con, own);
    }
    std::string bytes = pdf(own, q, state);
    return {std::move(q), std::move(bytes)};
}

// A slash would be read as a folder separator, so number 24-25/017 gives Quotation_24-25-017.pdf.
std::string file_name(const Json& q) {
    return "Quotation_" + util::replace_all(util::python_text_if_truthy(member(q, "number")), "/", "-") + ".pdf";
}

std::string wa_text(const std::string& company, const Json& q) {
    const Json s = settings(company);
    const double total = member(q, "total").is_number() ? member(q, "total").get<double>() : 0.0;
    // The message drops the last three characters of this text, so amount_text has to end in a
    // point and two digits: "1,250.00" would be sent as "1,250".
    const std::string amount = amount_text(total);
    std::vector<std::string> lines = {
        "Dear " + util::python_text_if_truthy(member(q, "party")) + ",",
        "Please find our quotation " + util::python_text_if_truthy(member(q, "number")) + " dated " + day_first(member(q, "date")) +
            " for Rs. " + amount.substr(0, amount.size() - 3) + " (valid till " + day_first(member(q, "valid_till")) +
            ").",
        "",
        "Thank you,",
        util::python_text_if_truthy(s["firm_name"]),
    };
    if (truthy(s["phone"])) lines.push_back(util::python_text(s["phone"]));
    return util::join(lines, "\n");
}

// Draws the PDF afresh, hands it to the relay and returns the record with the link, so that share
// can write its message without loading the quotation again.
std::pair<Json, std::string> quote_share_link(const RelayCall& relay, const std::string& company, const Json& qid) {
    auto [record, bytes] = make_pdf(company, qid);
    Json body = Json::object();
    body["name"] = file_name(record);
    body["type"] = "application/pdf";
    body["data"] = util::base64_encode(bytes);
    const Json answer = relay("/relay/pc/file", body, 60);
    // Only a JSON true counts as success; an answer with "ok" as 1 or as a string is treated as a
    // failure.
    if (!answer.is_object() || member(answer, "ok") != Json(true)) {
        const Json& error = member(answer, "error");
        // The relay's own error text is preferred, and the fixed sentence serves when there is
        // none. As a ValidationError it reaches the phone as a 400 answer.
        throw ValidationError(truthy(error) ? util::python_text(error) : std::string(kUploadFailed));
    }
    const Json& url = member(answer, "url");
    // Success without a link breaks the relay's side of the exchange, so this is a runtime_error,
    // which phone_request does not catch and its caller receives.
    if (!url.is_string() || url.get_ref<const std::string&>().empty())
        throw std::runtime_error("the Kivo AI server accepted the PDF but gave no link to it");
    return {std::move(record), url.get<std::string>()};
}

Json share(const RelayCall& relay, const std::string& company, const Json& qid) {
    auto [record, link] = quote_share_link(relay, company, qid);
    // The link must be in the text before wa_link is called, because the WhatsApp link carries the
    // whole message.
    const std::string text = wa_text(company, record) + "\n\nQuotation PDF: " + link;
    const std::string whatsapp = business::wa_link(business::clean_mobile(util::python_text_if_truthy(member(record, "mobile"))), text);
    return Json{{"ok", true}, {"url", link}, {"text", text}, {"whatsapp", whatsapp}};
}

// Each known path returns its own answer, and a ValidationError from any of them becomes a 400
// with its message. Other exceptions pass through to the caller.
std::optional<std::pair<int, Json>> phone_request(const std::string& path, const std::string& company,
                                                  util::sql::Db& con, const Json& body, const std::string& who,
                                                  const RelayCall& relay) {
    try {
        if (path == "/quote/masters") {
            Json m = masters(con, company);
            // masters sorts both lists by name, so the cut keeps the first 3000 in that order.
            m["items"] = first_n(m["items"], 3000);
            m["parties"] = first_n(m["parties"], 3000);
            return std::pair<int, Json>{200, m};
        }
        if (path == "/quote/rates") {
            const Json& items = member(body, "items");
            // A missing party is looked up as an empty name; the null test below keeps it from
            // being turned into text.
            const Json& party = member(body, "party");
            return std::pair<int, Json>{
                200, Json{{"ok", true},
                          {"rates", party_rates(con, party.is_null() ? std::string() : util::python_text(party),
                                                truthy(items) ? items : Json::array())}}};
        }
        if (path == "/quote/save") return phone_save(company, con, body, who);
        if (path == "/quote/share") {
            // The message text is left out of the reply, since the WhatsApp link already contains
            // it.
            const Json answer = share(relay, company, member(body, "id"));
            return std::pair<int, Json>{200, Json{{"ok", true}, {"url", answer["url"]}, {"whatsapp", answer["whatsapp"]}}};
        }
        if (path == "/quote/list")
            return std::pair<int, Json>{200, Json{{"ok", true}, {"quotes", recent(company, 30)}}};
    } catch (const ValidationError& e) {
        return std::pair<int, Json>{400, Json{{"ok", false}, {"error", e.what()}}};
    }
    // Reached only when no path matched, which lets the caller tell an unknown request from a
    // failed one.
    return std::nullopt;
}

}  // namespace zandrel::quotes
