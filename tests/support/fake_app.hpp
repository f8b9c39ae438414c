#pragma once
// A small application for the tests of one service: what a service uses of
// the application (core/app_context.hpp) without the web layer. The settings
// are the test's own, the log is kept in memory, the sync engine is a Syncer
// over the configured Tally (made on first use, or given), and the
// application's own services (a question, the reminder list, the AI model)
// are seams a test sets; unset, they fail the test.
//
// The destructor sets the stop event; a test whose service started threads
// waits for them (the service's own `wait_idle`) before the fake goes away.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "sync/syncer.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::testing {

class FakeApp : public core::AppContext {
public:
    explicit FakeApp(config::Config& cfg, std::shared_ptr<sync::Syncer> syncer = nullptr)
        : cfg_(cfg), syncer_(std::move(syncer)) {}
    ~FakeApp() override { stop_->set(); }
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    // ---- what a test sets -----------------------------------------------------------------
    std::string portal;          // portal_url()
    double mail_timeout = 5;     // mail_timeout_seconds()
    std::function<Json(const std::string& question, const std::string& company, const std::string& session,
                       const std::string& mode)>
        on_ask;
    std::function<Json(const std::string& company, const Json& days, const Json& min_amount,
                       const std::string& party)>
        on_api_reminders;
    std::function<Json(const std::string& system, const Json& messages, int max_tokens,
                       const std::string& usage_label)>
        on_ask_model;

    // ---- what a test reads ------------------------------------------------------------------
    std::vector<std::string> lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    bool logged(const std::string& part) const {
        std::lock_guard g(mu_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    int background_syncs() const {
        std::lock_guard g(mu_);
        return background_syncs_;
    }
    int warm_ups() const {
        std::lock_guard g(mu_);
        return warm_ups_;
    }

    // ---- the interface -----------------------------------------------------------------------
    config::Config& config() override { return cfg_; }
    void log_line(const std::string& line) override {
        std::lock_guard g(mu_);
        lines_.push_back(line);
    }
    // As the application picks: the wished company when it has a copy (any
    // letter case), else the configured one when it has a copy, else the
    // first copy.
    std::string pick_company(const std::string& wanted = "") override {
        const auto copies = sync_engine()->synced_companies();
        const auto configured = cfg_.companies.get();
        for (const std::string& want : {wanted, configured.empty() ? std::string() : configured.front()})
            for (const auto& c : copies)
                if (!want.empty() && util::lower(c) == util::lower(util::trim(want))) return c;
        if (copies.empty()) throw AgentError("No data has been synced yet. Please run Sync first (Tally must be open).");
        return copies.front();
    }
    std::shared_ptr<sync::Syncer> sync_engine() override {
        std::lock_guard g(mu_);
        if (!syncer_) syncer_ = std::make_shared<sync::Syncer>(cfg_, [this](const std::string& l) { log_line(l); });
        return syncer_;
    }
    void background_sync(double, bool) override {
        std::lock_guard g(mu_);
        ++background_syncs_;
    }
    void warm_up(const sync::SyncResult&) override {
        std::lock_guard g(mu_);
        ++warm_ups_;
    }
    std::shared_ptr<util::StopEvent> stop_signal() override { return stop_; }
    std::string portal_url() const override { return portal; }
    double mail_timeout_seconds() const override { return mail_timeout; }
    Json ask(const std::string& question, const std::string& company, const std::string& session,
             const std::string& mode) override {
        if (!on_ask) throw std::logic_error("this test gives no assistant");
        return on_ask(question, company, session, mode);
    }
    Json api_reminders(const std::string& company, const Json& days, const Json& min_amount,
                       const std::string& party) override {
        if (!on_api_reminders) throw std::logic_error("this test gives no reminder list");
        return on_api_reminders(company, days, min_amount, party);
    }
    Json ask_model(const std::string& system, const Json& messages, const std::string&, int max_tokens,
                   const std::string& usage_label, const std::string&) override {
        if (!on_ask_model) throw std::logic_error("this test gives no AI model");
        return on_ask_model(system, messages, max_tokens, usage_label);
    }

private:
    config::Config& cfg_;
    mutable std::mutex mu_;
    std::shared_ptr<sync::Syncer> syncer_;
    std::shared_ptr<util::StopEvent> stop_ = std::make_shared<util::StopEvent>();
    std::vector<std::string> lines_;
    int background_syncs_ = 0;
    int warm_ups_ = 0;
};

}  // namespace zandrel::testing
