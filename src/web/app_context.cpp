// The App as the services see it (core/app_context.hpp): the parts of the
// App that have other names there, and the AI reading with its cost meter.
#include "assistant/agent/usage.hpp"
#include "web/app.hpp"

namespace zandrel::web {

config::Config& App::config() { return cfg; }

void App::log_line(const std::string& line) {
    if (log) log(line);
}

std::shared_ptr<sync::Syncer> App::sync_engine() { return syncer; }

std::shared_ptr<util::StopEvent> App::stop_signal() { return stop_event; }

double App::mail_timeout_seconds() const { return mail_timeout; }

Json App::ask_model(const std::string& system, const Json& messages, const std::string& qid, int max_tokens,
                    const std::string& usage_label, const std::string& usage_kind) {
    const std::string model = cfg.model.get();
    Json res = agent->call_claude(system, messages, "web", model, qid, true, max_tokens);
    try {
        usage::CallUsage call;
        const Json* m = res.is_object() && res.contains("model") ? &res.at("model") : nullptr;
        call.model = (m && m->is_string() && !m->get<std::string>().empty()) ? m->get<std::string>() : model;
        const Json* u = res.is_object() && res.contains("usage") ? &res.at("usage") : nullptr;
        call.usage = (u && u->is_object() && !u->empty()) ? *u : Json::object();
        usage::record(usage_label, {call}, usage_kind);
    } catch (const std::exception& e) {
        // The meter's trouble is not the user's: the reading goes on.
        log_line("[" + usage_kind + "] usage not recorded: " + e.what());
    }
    return res;
}

}  // namespace zandrel::web
