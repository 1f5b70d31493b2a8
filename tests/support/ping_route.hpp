#pragma once

// The route the HTTP tests serve.

#include "http/routing.hpp"

// "pong" at /ping.
inline void handlePing(routeTable& routes) {
  routes.handle("/ping",
                [](const httpRequest&, httpResponse& response) { response.body = "pong"; });
}
