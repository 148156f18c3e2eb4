// SPDX-License-Identifier: MIT
// Many callers on one client connection, against a server written out by hand: each caller gets
// exactly its own reply, whatever order and grouping the replies arrive in, and a lost connection
// releases every caller, whether its request was still waiting to be written or already sent. Each
// case runs twice: with callers that sleep while another reads, and with callers that spin first
// (as they do on machines with cores to spare), since the two are told of their replies apart.
#include <gtest/gtest.h>
#include <asio.hpp>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/briefspin.h"
#include "ipc2/ipc2.h"
#include "scriptedserver.h"
#include "testsupport.h"

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

std::shared_ptr<ipc2::ByteStream> Request(ipc2::ConnectionHandler& connection, const std::string& text) {
  auto request = connection.Allocate(4 + static_cast<int32_t>(text.size()));
  ipc2::IntMarshaller::Encode(request, 0, nullptr);
  request->Write(text.data(), static_cast<int32_t>(text.size()));
  return request;
}

std::string Text(const std::shared_ptr<ipc2::ByteStream>& stream) {
  return stream ? std::string(reinterpret_cast<const char*>(stream->Data()), static_cast<size_t>(stream->Size()))
                : "<no reply>";
}

enum class Waiting { Sleeping, Spinning };

class ClientCalls : public ::testing::TestWithParam<Waiting> {
 protected:
  void SetUp() override {
    ipc2::detail::BriefSpin::SetSpinnersAllowed(GetParam() == Waiting::Spinning ? 16u : 0u);
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    endpoint = "tcp:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  void TearDown() override { ipc2::detail::BriefSpin::SetSpinnersAllowed(std::nullopt); }

  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::string endpoint;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

// The server holds back one reply and sends all the others in one write, in the reverse order of
// the requests: those callers return with their own replies while the held one keeps waiting, and
// returns with its own once it comes.
TEST_P(ClientCalls, RepliesArrivingTogetherWakeExactlyTheirOwnCallers) {
  constexpr int kCallers = 6;
  std::promise<void> releaseHeld;
  std::thread server([&] {
    auto socket = scripted::AcceptAndWelcome(acceptor);
    std::vector<scripted::ReadFrame> requests;
    for (int i = 0; i < kCallers; ++i) {
      requests.push_back(scripted::Read(socket));
    }
    auto reply = [](const scripted::ReadFrame& request) {
      const std::vector<uint8_t> text(request.payload.begin() + 4, request.payload.end());
      return scripted::Frame(5, request.callId, text, static_cast<uint32_t>(text.size()));
    };
    std::vector<uint8_t> together;
    for (int i = kCallers - 1; i >= 1; --i) {
      const auto frame = reply(requests[i]);
      together.insert(together.end(), frame.begin(), frame.end());
    }
    asio::write(socket, asio::buffer(together));
    releaseHeld.get_future().wait();
    asio::write(socket, asio::buffer(reply(requests[0])));
    scripted::DrainUntilClosed(socket);
  });
  auto connection = client->ConnectImpl("TEST", endpoint, {"m"});
  std::vector<std::string> replies(kCallers);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      replies[i] = Text(connection->Send(Request(*connection, "caller " + std::to_string(i)), true));
      ++returned;
    });
  }
  // Every caller but the one whose reply is held returns: each with its own reply.
  EXPECT_TRUE(testsupport::WaitFor([&] { return returned == kCallers - 1; })) << "a caller missed its reply";
  std::string held;
  for (int i = 0; i < kCallers; ++i) {
    if (replies[i].empty()) {
      EXPECT_TRUE(held.empty()) << "more than one caller is still waiting";
      held = "caller " + std::to_string(i);
    } else {
      EXPECT_EQ(replies[i], "caller " + std::to_string(i));
    }
  }
  EXPECT_FALSE(held.empty());
  releaseHeld.set_value();
  for (auto& caller : callers) {
    caller.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(replies[i], "caller " + std::to_string(i));
  }
  connection.reset();
  server.join();
}

// Requests of many callers leave in whatever groups the writer makes of them, but each is one whole
// frame under its own call id, and each caller (waiting for a reply or not) is through once its
// request is written.
TEST_P(ClientCalls, RequestsOfManyCallersArriveWholeUnderTheirOwnCallIds) {
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 200;
  std::map<uint32_t, std::string> seen;
  bool duplicate = false;
  std::thread server([&] {
    auto socket = scripted::AcceptAndWelcome(acceptor);
    for (int i = 0; i < kCallers * kCallsEach; ++i) {
      auto request = scripted::Read(socket);
      std::string text(request.payload.begin() + 4, request.payload.end());
      duplicate = duplicate || seen.count(request.callId) > 0;
      seen[request.callId] = text;
      if (text.rfind("one-way", 0) != 0) {
        const std::vector<uint8_t> reply(text.begin(), text.end());
        asio::write(socket,
                    asio::buffer(scripted::Frame(5, request.callId, reply, static_cast<uint32_t>(reply.size()))));
      }
    }
    scripted::DrainUntilClosed(socket);
  });
  auto connection = client->ConnectImpl("TEST", endpoint, {"m"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const bool oneWay = (i + t) % 3 == 0;
        const std::string text = (oneWay ? "one-way " : "call ") + std::to_string(t) + "." + std::to_string(i);
        auto reply = connection->Send(Request(*connection, text), !oneWay);
        if (oneWay ? reply != nullptr : Text(reply) != text) {
          ++wrong;
        }
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  connection.reset();
  server.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(seen.size(), size_t{kCallers * kCallsEach});
}

// The server reads the first request and leaves: every caller of every thread returns with an
// empty reply, those already waiting for a reply and those whose requests were still queued alike.
TEST_P(ClientCalls, LostConnectionReleasesQueuedAndWaitingCallers) {
  constexpr int kCallers = 8;
  std::thread server([&] {
    auto socket = scripted::AcceptAndWelcome(acceptor);
    scripted::Read(socket);
  });
  auto connection = client->ConnectImpl("TEST", endpoint, {"m"});
  std::atomic<int> replies{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (connection->Send(Request(*connection, std::string(1000 * t, 'x')), i % 2 == 0)) {
          ++replies;
        }
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  server.join();
  EXPECT_EQ(replies, 0);
  EXPECT_FALSE(connection->IsConnected());
}

// A server of the older form (a Welcome with call id 0, NoReply without payload, no goodbye) serves
// a client of this runtime as it always did: its answers arrive, its no-reply is one without a
// reason, and a request of any size goes out, for the client knows no limit of that server.
TEST_P(ClientCalls, AServerOfTheOlderFormServesAsBefore) {
  std::promise<uint32_t> helloCallId;
  std::thread server([&] {
    asio::ip::tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket);
    const scripted::ReadFrame hello = scripted::Read(socket);
    helloCallId.set_value(hello.callId);
    std::vector<uint8_t> welcome;
    scripted::PutU32(welcome, 1);
    scripted::PutText(welcome, "TEST");
    scripted::PutU32(welcome, 1);
    scripted::PutText(welcome, "m");
    welcome.push_back(1);
    scripted::PutText(welcome, "");
    asio::write(socket, asio::buffer(scripted::Frame(2, 0, welcome, static_cast<uint32_t>(welcome.size()))));
    for (int i = 0; i < 3; ++i) {
      const scripted::ReadFrame request = scripted::Read(socket);
      const std::string text(request.payload.begin() + 4, request.payload.end());
      if (text == "answer") {
        asio::write(socket, asio::buffer(scripted::Frame(5, request.callId, {'o', 'k'}, 2)));
      } else if (text == "none") {
        asio::write(socket, asio::buffer(scripted::Frame(6, request.callId, {}, 0)));
      } else {
        // An older server never sends bytes in a NoReply; should one, they are not a reason.
        asio::write(socket, asio::buffer(scripted::Frame(6, request.callId, {4, 0, 0, 0, 'o', 'o', 'p', 's'}, 8)));
      }
    }
    scripted::DrainUntilClosed(socket);
  });
  auto connection = client->ConnectImpl("TEST", endpoint, {"m"});
  EXPECT_EQ(helloCallId.get_future().get(), 1u) << "the client asks for reasons";
  EXPECT_EQ(Text(connection->Send(Request(*connection, "answer"), true)), "ok");
  EXPECT_EQ(connection->Send(Request(*connection, "none"), true), nullptr);
  try {
    connection->Call(Request(*connection, std::string(70000, 'x').replace(0, 3, "odd")));
    ADD_FAILURE() << "no error";
  } catch (const ipc2::CallError& error) {
    EXPECT_EQ(std::string(error.what()), endpoint + " gave no reply (the server does not say why)");
  }
  EXPECT_TRUE(connection->IsConnected());
  connection->Close();
  server.join();
}

// Whether a waiting place spins follows how its spins went: it spins on while three in four end
// with what it waits for, sleeps at once for a rest after a window that did not, a rest twice as
// long after each poor window in a row, and spins again (with the rest back to its first length)
// once a window went well.
TEST(BriefSpinPolicy, SpinsWhileSpinsPayAndRestsLongerAfterEachPoorWindow) {
  using Spin = ipc2::detail::BriefSpin;
  constexpr auto kLongest = std::chrono::microseconds(100);
  Spin spin(kLongest);
  // How many calls sleep at once before the next may spin (whose Budget() this takes, without a
  // Record: a budget asked for changes nothing).
  auto rest = [&] {
    int calls = 0;
    while (spin.Budget() == Spin::Clock::duration::zero()) {
      ++calls;
    }
    return calls;
  };
  auto window = [&](int hits) {
    for (int i = 0; i < Spin::kWindow; ++i) {
      ASSERT_EQ(spin.Budget(), kLongest) << "spin " << i << " of the window";
      spin.Record(i < hits);
    }
  };
  struct Step {
    int hits;  // of a window
    int rest;  // calls that sleep at once afterwards
  };
  const Step steps[] = {
      {Spin::kWindow, 0},                      // every spin ended with its reply
      {Spin::kWindow * 3 / 4, 0},              // just enough
      {Spin::kWindow * 3 / 4 - 1, Spin::kFirstRest},  // one short
      {0, Spin::kFirstRest * 2},               // poor again: twice the rest
      {Spin::kWindow / 2, Spin::kFirstRest * 4},
      {Spin::kWindow, 0},                      // good: spins on, and the next rest is short again
      {0, Spin::kFirstRest},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("a window of " + std::to_string(step.hits) + " hits");
    window(step.hits);
    EXPECT_EQ(rest(), step.rest);
  }
  // Rests never grow past the longest.
  for (int i = 0; i < 12; ++i) {
    window(0);
    EXPECT_LE(rest(), Spin::kLongestRest);
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, ClientCalls, ::testing::Values(Waiting::Sleeping, Waiting::Spinning),
                         [](const ::testing::TestParamInfo<Waiting>& info) {
                           return info.param == Waiting::Spinning ? "Spinning" : "Sleeping";
                         });

}  // namespace
