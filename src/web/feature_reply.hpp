#pragma once
// How a feature route's answer goes out (routes_features.cpp).
#include "features/features.hpp"
#include "web/http_server.hpp"

namespace zandrel::web {

// Sends a feature route's answer: JSON, or a file with its media type, a
// Content-Disposition (the disposition, "inline" when none is given, and the
// file name stripped of quotes, backslashes and control characters so that
// no name can end the header or add one), Content-Length and Cache-Control
// "no-store".
void send_feature_result(Exchange& ex, const features::RouteResult& r);

}  // namespace zandrel::web
