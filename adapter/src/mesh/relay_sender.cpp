#include "mesh/relay_sender.hpp"

#include "mesh/relay_client.hpp"

namespace corvane {

boost::asio::awaitable<std::expected<void, std::string>> relay_push(std::shared_ptr<const RelayContext> context,
                                                                  RelayPush push) {
  (void)context;
  (void)push;
  if (!relay_url_from_env()) co_return std::unexpected(std::string("no relay configured (CORVANE_RELAY_URL unset)"));
  co_return std::unexpected(std::string("sending through the relay is not available in this build"));
}

}  // namespace corvane
