#include "os/net/udp.h"

#include <gtest/gtest.h>

#include "os/sim/fault_plan.h"

using namespace vedur::os::net;
using namespace std::chrono_literals;

TEST(SocketAddr, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    uint16_t port;
    const char* shown;
  } cases[] = {
      {"127.0.0.1:5004", true, false, 5004, "127.0.0.1:5004"},
      {"[::1]:9", true, true, 9, "[::1]:9"},
      {"[2001:db8::7]:65535", true, true, 65535, "[2001:db8::7]:65535"},
      {"0.0.0.0:0", true, false, 0, "0.0.0.0:0"},
      {"::1:5000", false, false, 0, nullptr},
      {"127.0.0.1", false, false, 0, nullptr},
      {"127.0.0.1:65536", false, false, 0, nullptr},
      {"127.0.0.1:-1", false, false, 0, nullptr},
      {"host.example:80", false, false, 0, nullptr},
      {"[::1]", false, false, 0, nullptr},
      {"", false, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->is_v6(), c.v6) << c.text;
    EXPECT_EQ(a->port(), c.port) << c.text;
    EXPECT_EQ(a->to_string(), c.shown);
  }
  EXPECT_EQ(SocketAddr::any_for(*SocketAddr::parse("[::1]:5")).to_string(), "[::]:0");
  EXPECT_EQ(SocketAddr::any_for(*SocketAddr::parse("10.0.0.1:5")).to_string(), "0.0.0.0:0");
}

TEST(PosixUdpSocket, ConnectedSocketsTalkOverLoopbackInBothFamilies) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto server = PosixUdpSocket::bind(*SocketAddr::parse(host));
    ASSERT_TRUE(server) << host << ": " << server.error().text();
    auto server_addr = (*server)->local_addr();
    ASSERT_TRUE(server_addr);

    auto client = open_connected_udp(*server_addr, 1 << 19);
    ASSERT_TRUE(client) << host << ": " << client.error();
    ASSERT_TRUE((*client)->set_nonblocking(true));
    auto client_addr = (*client)->local_addr();
    ASSERT_TRUE(client_addr);
    EXPECT_EQ(client_addr->is_v6(), server_addr->is_v6()) << "bound in the peer's family";

    const uint8_t hello[] = {1, 2, 3, 4, 5};
    ASSERT_EQ((*client)->send(hello).value_or(0), sizeof hello);
    ASSERT_TRUE((*server)->poll_readable(2s).value_or(false)) << host;
    uint8_t buf[16];
    auto from = (*server)->recv_from(buf);
    ASSERT_TRUE(from);
    EXPECT_EQ(from->first, sizeof hello);
    EXPECT_EQ(from->second, *(*client)->local_addr());

    const uint8_t reply[] = {9, 8, 7};
    ASSERT_EQ((*server)->send_to(reply, *client_addr).value_or(0), sizeof reply);
    ASSERT_TRUE((*client)->poll_readable(2s).value_or(false)) << host;
    auto n = (*client)->recv(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, sizeof reply);
    auto empty = (*client)->recv(buf);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().would_block()) << empty.error().text();
    EXPECT_TRUE((*client)->poll_writable(0ms).value_or(false));
  }
}

TEST(PosixUdpSocket, PlannedFailuresNameTheirStep) {
  auto& plan = vedur::os::sim::FaultPlan::global();
  auto peer = *SocketAddr::parse("127.0.0.1:9");
  plan.add({.call = "udp::connect", .code = 101 /* ENETUNREACH */, .times = 1});
  auto r = open_connected_udp(peer, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("connect: ", 0), 0u) << r.error();
  plan.add({.call = "udp::bind", .code = 98 /* EADDRINUSE */, .times = 1});
  r = open_connected_udp(peer, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("bind: ", 0), 0u) << r.error();
  plan.add({.call = "udp::set_send_buffer", .code = 1, .times = 1});
  EXPECT_TRUE(open_connected_udp(peer, 4096)) << "a refused send buffer size is not a failure";
  plan.clear();
}
