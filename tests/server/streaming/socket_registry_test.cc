// The registry of live sockets: no connection takes over or removes
// another's entry.
#include "server/streaming/socket_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/streaming/detached_manager.h"
#include "server/streaming/socket.h"

namespace lumatrace::server {
namespace {

namespace asio = boost::asio;
using streaming_test::detachedManager;

TEST(SocketRegistry, NoConnectionTakesOverOrRemovesAnother) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  streaming::SocketRegistry registry;
  // Both managers carry the id "id-1" but are distinct objects, so they compete for one registry
  // entry.
  auto a = detachedManager(io, tls, "id-1");
  auto b = detachedManager(io, tls, "id-1");

  EXPECT_TRUE(registry.RegisterSocket(a));
  EXPECT_FALSE(registry.RegisterSocket(b));
  EXPECT_EQ(registry.GetSocket("id-1"), a);
  EXPECT_EQ(registry.NumConnectedSockets(), 1);

  // b was refused but shares a's id, so the registry has to compare the manager itself; removal by
  // id alone would drop a's entry here.
  registry.DeregisterSocket(b);
  EXPECT_EQ(registry.GetSocket("id-1"), a);
  EXPECT_EQ(registry.NumConnectedSockets(), 1);

  registry.DeregisterSocket(a);
  // The repeated call finds no entry for a and must change nothing: the count stays at 0 instead
  // of dropping below it.
  registry.DeregisterSocket(a);
  EXPECT_EQ(registry.GetSocket("id-1"), nullptr);
  EXPECT_EQ(registry.NumConnectedSockets(), 0);
}

}  // namespace
}  // namespace lumatrace::server
