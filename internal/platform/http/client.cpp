#include "internal/platform/http/client.h"

namespace quarn::http {

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.timeout <= std::chrono::milliseconds::zero()) options_.timeout = std::chrono::seconds(10);
}

boost::asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest req, const Context&) const {
  co_return Fail(req.method + " " + req.url + ": not implemented yet");
}

boost::asio::awaitable<Result<ClientResponse>> Client::Get(std::string url, const Context& ctx) const {
  ClientRequest req;
  req.url = std::move(url);
  co_return co_await Do(std::move(req), ctx);
}

std::string FormatDuration(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

}  // namespace quarn::http
