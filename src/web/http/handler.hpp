#pragma once
// A handler serves one exchange as a coroutine on the server's I/O thread.
// It must not block: blocking work goes to a WorkerPool.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web::http {

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

}  // namespace web::http
