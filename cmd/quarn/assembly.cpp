#include "cmd/quarn/assembly.h"

namespace quarn::cmd {

http::Handler Assemble() {
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    http::PlainError(w, 404, "404 page not found");
    co_return;
  };
}

}  // namespace quarn::cmd
