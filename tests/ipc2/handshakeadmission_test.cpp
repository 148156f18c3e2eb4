// SPDX-License-Identifier: MIT
// The server's bound on connections shaking hands: in all and per source address, silent ones
// closed to make room, refusals only when every pending one has spoken.
#include "server/handshakeadmission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

using ::testing::HasSubstr;
using zyk::proglibs::ipc2::detail::HandshakeAdmission;
using namespace std::chrono_literals;

namespace {

// Pending connections named by number; each one's peer has sent something or not, and is closed
// when the admission says so.
struct Connections {
  HandshakeAdmission::Clock::time_point now{};

  struct State {
    bool sent = false;
    bool closed = false;
    int probes = 0;
  };
  std::map<int, State> states;

  HandshakeAdmission::Pending Make(int number, const std::string& address, bool sent) {
    states[number].sent = sent;
    return {reinterpret_cast<const void*>(static_cast<intptr_t>(number)), address,
            [this, number] {
              ++states[number].probes;
              return states[number].sent;
            },
            [this, number] { states[number].closed = true; }};
  }
  static const void* Key(int number) { return reinterpret_cast<const void*>(static_cast<intptr_t>(number)); }
};

}  // namespace

TEST(HandshakeAdmission, AFullServerClosesItsOldestSilentConnectionOrRefuses) {
  Connections connections;
  HandshakeAdmission admission(3, 3, 1s);
  EXPECT_EQ(admission.Admit(connections.Make(1, "10.0.0.1", false), connections.now), std::nullopt);
  EXPECT_EQ(admission.Admit(connections.Make(2, "10.0.0.2", true), connections.now), std::nullopt);
  EXPECT_EQ(admission.Admit(connections.Make(3, "10.0.0.3", false), connections.now), std::nullopt);
  // Full: the oldest silent one (1) makes room, the one that spoke (2) stays.
  std::string evicted;
  EXPECT_EQ(admission.Admit(connections.Make(4, "10.0.0.4", false), connections.now, &evicted), std::nullopt);
  EXPECT_TRUE(connections.states[1].closed);
  EXPECT_EQ(evicted, "a connection from 10.0.0.1 that had sent nothing in 0 ms");
  EXPECT_EQ(admission.Count(), 3);
  // Once 3 has spoken and 4 too, nobody is silent: the next is refused and nobody closed.
  connections.states[3].sent = connections.states[4].sent = true;
  EXPECT_THAT(admission.Admit(connections.Make(5, "10.0.0.5", false), connections.now).value_or(""),
              HasSubstr("the server is full: 3 handshakes are in progress"));
  EXPECT_FALSE(connections.states[2].closed || connections.states[3].closed || connections.states[4].closed);
  // A peer seen to have spoken is not asked again.
  const int probes = connections.states[2].probes;
  admission.Admit(connections.Make(6, "10.0.0.6", false), connections.now);
  EXPECT_EQ(connections.states[2].probes, probes);
  // A handshake that ends makes room; leaving twice, or unadmitted, changes nothing.
  admission.Leave(Connections::Key(2));
  admission.Leave(Connections::Key(2));
  admission.Leave(Connections::Key(99));
  EXPECT_EQ(admission.Count(), 2);
  EXPECT_EQ(admission.Admit(connections.Make(7, "10.0.0.7", false), connections.now), std::nullopt);
}

TEST(HandshakeAdmission, OneAddressMakesRoomAmongItsOwnConnections) {
  Connections connections;
  HandshakeAdmission admission(10, 2, 1s);
  EXPECT_EQ(admission.Admit(connections.Make(1, "10.0.0.9", false), connections.now),
            std::nullopt);  // older, another address
  EXPECT_EQ(admission.Admit(connections.Make(2, "10.0.0.1", true), connections.now), std::nullopt);
  EXPECT_EQ(admission.Admit(connections.Make(3, "10.0.0.1", false), connections.now), std::nullopt);
  EXPECT_EQ(admission.Admit(connections.Make(4, "10.0.0.1", false), connections.now), std::nullopt);
  EXPECT_TRUE(connections.states[3].closed);
  EXPECT_FALSE(connections.states[1].closed);
  connections.states[4].sent = true;
  EXPECT_THAT(admission.Admit(connections.Make(5, "10.0.0.1", false), connections.now).value_or(""),
              HasSubstr("the server is full for 10.0.0.1: 2 handshakes are in progress from that address"));
  // Other addresses, and transports without one, are not held up by it.
  EXPECT_EQ(admission.Admit(connections.Make(6, "10.0.0.2", false), connections.now), std::nullopt);
  for (int i = 7; i < 10; ++i)
    EXPECT_EQ(admission.Admit(connections.Make(i, "", false), connections.now), std::nullopt);
  // Leaving gives the address its place back.
  admission.Leave(Connections::Key(2));
  EXPECT_EQ(admission.Admit(connections.Make(10, "10.0.0.1", false), connections.now), std::nullopt);
}

TEST(HandshakeAdmission, LimitsBelowOneAreOne) {
  Connections connections;
  HandshakeAdmission admission(0, 0, 1s);
  EXPECT_EQ(admission.Admit(connections.Make(1, "10.0.0.1", true), connections.now), std::nullopt);
  EXPECT_THAT(admission.Admit(connections.Make(2, "10.0.0.2", true), connections.now).value_or(""),
              HasSubstr("1 handshake is in progress"));
}

TEST(HandshakeAdmission, AHandshakeThatCrawlsGivesWayOnceItIsOld) {
  Connections connections;
  HandshakeAdmission admission(2, 2, 1s);
  EXPECT_EQ(admission.Admit(connections.Make(1, "10.0.0.1", true), connections.now), std::nullopt);
  connections.now += 600ms;
  EXPECT_EQ(admission.Admit(connections.Make(2, "10.0.0.1", true), connections.now), std::nullopt);
  // Both have spoken and neither has run a second: refused.
  EXPECT_TRUE(admission.Admit(connections.Make(3, "10.0.0.1", false), connections.now).has_value());
  // Later the oldest has run past it and gives way; the younger stays.
  connections.now += 500ms;
  std::string evicted;
  EXPECT_EQ(admission.Admit(connections.Make(4, "10.0.0.1", false), connections.now, &evicted), std::nullopt);
  EXPECT_TRUE(connections.states[1].closed);
  EXPECT_FALSE(connections.states[2].closed);
  EXPECT_EQ(evicted, "a connection from 10.0.0.1 whose handshake had run 1100 ms");
  // A silent one goes before an old one that spoke, however young it is.
  connections.now += 5s;
  EXPECT_EQ(admission.Admit(connections.Make(5, "10.0.0.2", false), connections.now), std::nullopt);
  EXPECT_TRUE(connections.states[4].closed);
  EXPECT_FALSE(connections.states[2].closed);
}
