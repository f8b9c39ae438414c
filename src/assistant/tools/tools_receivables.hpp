#pragma once
// The assistant's receivables tools: the payment reminder list and the daily
// MIS summary, each with its link to the page of the web application.
#include <cstdint>
#include <optional>
#include <string>

#include "assistant/tools/toolbox.hpp"

namespace zandrel::tools {

// The reminder dataset's preview with `parties_without_mobile` and, when a
// party is listed, `sample_message`; adds the dataset and the page link.
Json payment_reminders(Toolbox& tb, std::int64_t min_overdue_days, double min_amount,
                       const std::optional<std::string>& party);
// {summary_text, date, last_sync, last_voucher_date}; adds the page link.
Json daily_report(Toolbox& tb, const std::optional<std::string>& date);

// Form encoding of a query ("+" for a blank), pairs in the given order.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zandrel::tools
