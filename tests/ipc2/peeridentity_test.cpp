// SPDX-License-Identifier: MIT
// Who may talk to whom: the rule both sides apply to their peer's user, and the refusals it leads to
// on a real connection. Every process of a test runs as one user, so the tests make a side see another
// user through the runtime's testing seam.
#include "transport/peeridentity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "echostub.h"
#include "ipc2/ipc2.h"
#include "tracecapture.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

#if defined(_WIN32)
// Users are compared as text: a SID on Windows, a decimal user id elsewhere. The stranger must not
// be the account that runs the tests, or the cases that expect a refusal would see their own user
// and pass it.
const std::string kStranger = "S-1-5-21-1111111111-2222222222-3333333333-1001";
// The well-known SID of the LocalSystem account.
const std::string kAdministrator = "S-1-5-18";
#else
const std::string kStranger = "4242";
// The user id of root.
const std::string kAdministrator = "0";
#endif

// The counter keeps names apart within this process, and the clock makes a clash with another
// process or with leftovers of an earlier run unlikely. The remainder has at most ten digits,
// which keeps the name short: the path of a Unix socket may only be about a hundred bytes long.
std::string UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(++counter) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

TEST(PeerIdentity, SameUserAndAdministratorPassOthersAndUnreadableAreRefused) {
  const std::string own = detail::CurrentUser();
  ASSERT_FALSE(own.empty());
  // The first member says whether the transport carries a user at all, the second is the user if
  // it could be read. With no user in either, the flag alone decides: a transport without users
  // passes, but one that should have named a user and did not is refused.
  const struct {
    const char* name;
    detail::PeerIdentity peer;
    bool refused;
  } cases[] = {
      {"transport without users (TCP)", {false, std::nullopt}, false},
      {"unreadable credentials", {true, std::nullopt}, true},
      {"same user", {true, own}, false},
      {"administrator", {true, kAdministrator}, false},
      {"another user", {true, kStranger}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides must come to the same answer for the same peer.
    EXPECT_EQ(detail::RefusalOfClient(c.peer).has_value(), c.refused);
    EXPECT_EQ(detail::RefusalOfServer(c.peer).has_value(), c.refused);
  }
  EXPECT_THAT(*detail::RefusalOfClient({true, kStranger}), HasSubstr(kStranger));
  EXPECT_THAT(*detail::RefusalOfServer({true, kStranger}), HasSubstr(kStranger));
}

TEST(PeerIdentity, IntegrityLevels_ClientsBelowTheServerAreRefusedUnlessAllowedServersBelowTheClientAlways) {
  constexpr uint32_t kLow = 0x1000, kMedium = 0x2000, kHigh = 0x3000, kSystem = 0x4000;
  // A peer at or above the own level passes on both sides. Low seen by medium is refused on both
  // sides; with allowLower the client gets in, but the server is still refused, as
  // RefusalOfServerIntegrity takes no such permission.
  const struct {
    uint32_t peer, own;
    bool allowLower;
    bool clientRefused, serverRefused;
  } cases[] = {
      {kMedium, kMedium, false, false, false}, {kLow, kMedium, false, true, true},
      {kLow, kMedium, true, false, true},      {kHigh, kMedium, false, false, false},
      {kMedium, kHigh, false, true, true},     {kMedium, kHigh, true, false, true},
      {kSystem, kMedium, false, false, false}, {kMedium, kSystem, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(detail::IntegrityText(c.peer) + " seen by " + detail::IntegrityText(c.own) +
                 (c.allowLower ? ", lower allowed" : ""));
    EXPECT_EQ(detail::RefusalOfClientIntegrity(c.peer, c.own, c.allowLower).has_value(), c.clientRefused);
    EXPECT_EQ(detail::RefusalOfServerIntegrity(c.peer, c.own).has_value(), c.serverRefused);
  }
  EXPECT_EQ(detail::IntegrityText(kMedium), "medium (S-1-16-8192)");
  // 0x1100 is 4352, between low (4096) and medium (8192). A level without a name of its own is
  // shown as its number and not rounded to a neighbour.
  EXPECT_EQ(detail::IntegrityText(0x1100), "0x1100 (S-1-16-4352)");
  EXPECT_THAT(*detail::RefusalOfClientIntegrity(kLow, kHigh, false),
              HasSubstr("low (S-1-16-4096), below this server's high (S-1-16-12288)"));
  EXPECT_THAT(*detail::RefusalOfServerIntegrity(kMedium, kHigh), HasSubstr("medium (S-1-16-8192), below this process's high"));
}

enum class Transport { Local, Tcp };

// A server and a client in one process, over the system's local transport (Unix socket or named pipe,
// which carry the user) or TCP (which carries none).
class PeerRefusal : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    component = UniqueName("PEER");
    if (GetParam() == Transport::Tcp) {
      // Port 0 lets the system choose a free one, so tests that run at the same time do not
      // collide.
      ipc2::SetEndpoint(component, "tcp:127.0.0.1:0");
    } else {
#if defined(_WIN32)
      ipc2::SetEndpoint(component, "pipe:" + UniqueName("ipc2peer"));
#else
      dir = fs::temp_directory_path() / UniqueName("ipc2peer");
      fs::create_directory(dir);
      // Replaces whatever rights the umask left, so that only the owner can enter the directory
      // and reach the socket in it.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      ipc2::SetEndpoint(component, "unix:" + (dir / "peer.sock").string());
#endif
    }
    server.Register(component);
    // Read only after registering: with TCP the real port is not known before the server listens.
    endpoint = server.connector->ListeningEndpoint();
  }

  void TearDown() override {
    // What a side is made to see is set for the whole process, not for this fixture. Left in
    // place, it would make the connections of later tests fail.
    detail::SetPeerUserSeenForTesting(detail::PeerSide::Server, std::nullopt);
    detail::SetPeerUserSeenForTesting(detail::PeerSide::Client, std::nullopt);
    server.connector->UnregisterServerImpl();
    ipc2::SetEndpoint(component, "");
    // Only the Unix socket case sets dir. The overload with an error code does not throw, so a
    // directory that cannot be removed does not fail the test.
    if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect() { return client->ConnectImpl(component, endpoint, {"echo"}); }

  bool Echoes(ipc2::ConnectionHandler& connection) {
    // A lost connection gives an empty reply, which counts as no echo and is not dereferenced.
    auto reply = connection.Send(echo::MakeRequest(connection, 0, 'E', "hi"), true);
    return reply && echo::Text(reply) == "hi";
  }

  std::string component;
  fs::path dir;
  std::string endpoint;
  // Declared before the client, so it is destroyed after it.
  echo::EchoServer server;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

TEST_P(PeerRefusal, ServerRefusesAClientOfAnotherUserAndSaysSoInATraceRecord) {
  // Must exist before the connection is tried, or the server's record would be missed.
  testsupport::TraceCapture traces;
  // Sets what the server sees as its peer's user; the client itself is unchanged.
  detail::SetPeerUserSeenForTesting(detail::PeerSide::Server, kStranger);
  if (GetParam() == Transport::Tcp) {
    EXPECT_TRUE(Echoes(*Connect())) << "TCP names no user: nothing to refuse";
    return;
  }
  try {
    Connect();
    FAIL() << "a client of another user must be refused";
  } catch (const ipc2::ConnectError& e) {
    // The refusal is decided on the server, yet its reason has to reach the caller on the client
    // side.
    EXPECT_THAT(e.what(), HasSubstr("server refused: "));
    EXPECT_THAT(e.what(), HasSubstr(kStranger + " may not use this server"));
  }
  bool traced = false;
  for (const auto& record : traces.All()) {
    // Component, verdict and user must all be in one record; spread over several they do not
    // count. The records are read without waiting, so the server has to write its own before the
    // client learns of the refusal.
    traced = traced || (record.component == "IPC2" && record.message.find("refused") != std::string::npos &&
                        record.message.find(kStranger) != std::string::npos);
  }
  EXPECT_TRUE(traced) << "the refusal must leave a trace record on the server";
  // The same client is served once it is seen as itself again.
  detail::SetPeerUserSeenForTesting(detail::PeerSide::Server, std::nullopt);
  EXPECT_TRUE(Echoes(*Connect()));
}

TEST_P(PeerRefusal, ClientRefusesAServerOfAnotherUserBeforeSendingAnything) {
  detail::SetPeerUserSeenForTesting(detail::PeerSide::Client, kStranger);
  if (GetParam() == Transport::Tcp) {
    EXPECT_TRUE(Echoes(*Connect()));
    return;
  }
  try {
    Connect();
    FAIL() << "a server of another user must be refused";
  } catch (const ipc2::ConnectError& e) {
    // These words differ from the "server refused: " of the test above and show that the client
    // itself decided.
    EXPECT_THAT(e.what(), HasSubstr("refusing to connect to " + endpoint));
    EXPECT_THAT(e.what(), HasSubstr("the server runs as "));
    EXPECT_THAT(e.what(), HasSubstr(kStranger));
  }
  // Takes the place of the stranger set above. The same client then reaches the same endpoint, so
  // the refusal has left nothing behind that blocks a later attempt.
  detail::SetPeerUserSeenForTesting(detail::PeerSide::Client, kAdministrator);
  EXPECT_TRUE(Echoes(*Connect())) << "a server of the administrator is trusted";
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerRefusal, ::testing::Values(Transport::Local, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           // Becomes the end of the test's name in place of a bare index.
                           // GoogleTest accepts only letters, digits and underscores here.
                           return std::string(info.param == Transport::Local ? "Local" : "Tcp");
                         });

}  // namespace
