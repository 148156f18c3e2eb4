// SPDX-License-Identifier: MIT
// The runtime settings as a program gets them from its environment (the variables of the table in
// docs/configuration.md): defaults, good values, junk, negative and huge numbers. Each row runs the settings probe
// with its own environment, since a process reads its settings once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/thread.h"  // the worker stack's own size, which differs in sanitizer builds
#include "childprocess.h"

#ifndef _WIN32
#  include <unistd.h>
#endif

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks how environment variables become settings by running the probe as a child process and
// comparing the text it prints. Probe blanks the names in this list, applies the variables a case
// asks for, and sorts the output lines into a Probed: values by name and warnings in order. The
// tests are mostly tables whose rows each start a new probe, so no row can see the settings of
// another. A variable added to the runtime belongs in this list too, so that cases which do not
// set it start with it blank.
const char* const kVariables[] = {"IPC2_MAX_FRAME_BYTES",
                                  "IPC2_HANDSHAKE_TIMEOUT_MS",
                                  "IPC2_MAX_CONNECTIONS",
                                  "IPC2_CALL_TIMEOUT_MS",
                                  "IPC2_ALLOW_REMOTE",
                                  "IPC2_ENDPOINT_CHCONFIGI",
                                  "IPC2_RUNTIME_DIR",
                                  "XDG_RUNTIME_DIR",
                                  "IPC2_TLS_CERT",
                                  "IPC2_TLS_KEY",
                                  "IPC2_TLS_CA",
                                  "IPC2_TLS_PEER_NAME",
                                  "IPC2_TLS_CRL",
                                  "IPC2_MAX_CONNECTION_OBJECTS",
                                  "IPC2_MAX_SERVER_OBJECTS",
                                  "IPC2_WORKER_STACK_BYTES",
                                  "IPC2_MAX_HANDSHAKES",
                                  "IPC2_MAX_HANDSHAKES_PER_ADDRESS",
                                  "IPC2_ALLOW_LOWER_INTEGRITY",
                                  "IPC2_CALL_FAILURES",
                                  "IPC2_REVEAL_EXCEPTIONS"};

// One run's output after parsing. A name holds one value, so a repeated name would keep the last
// one, while warnings all share one name and therefore go into a vector, where their number can be
// checked. A refused endpoint is stored under "endpoint" with a value that starts with "error: ".
struct Probed {
  std::map<std::string, std::string> values;  // "maxFrameBytes" -> "67108864", "endpoint" -> ...
  std::vector<std::string> warnings;
};

// The probe's view with every variable above empty (so unset for the runtime) except `set`.
Probed Probe(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> environment;
  // Blanks go in first and the case's own values second, as both write to the same map. The other
  // way round, the blanks would wipe out what the case set.
  for (const char* name : kVariables) environment[name] = "";
  for (const auto& [name, value] : set) environment[name] = value;
  testsupport::Process probe({.program = SETTINGS_PROBE, .environment = environment});
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
  // probe the parsing still runs, and a name that was not printed shows up later as an exception
  // from at().
  EXPECT_EQ(probe.Wait(), 0) << probe.Errors();
  Probed probed;
  while (auto line = probe.ReadLine()) {
    // Only the first space splits the line: "tlsKey key with space.pem" gives the name "tlsKey"
    // and the value "key with space.pem". An unset text setting prints as "tlsCert " and gives an
    // empty value.
    const auto space = line->find(' ');
    const std::string name = line->substr(0, space);
    // A line without a space has an empty value. The check is needed because npos + 1 wraps to 0,
    // and substr(0) would return the whole line as the value.
    const std::string value = space == std::string::npos ? "" : line->substr(space + 1);
    if (name == "warning") {
      probed.warnings.push_back(value);
    } else {
      probed.values[name] = value;
    }
  }
  return probed;
}

// Passes no variables, so every name in kVariables is blank. The whole map is compared, not single
// entries: a setting the probe starts to print fails here until its default is added.
TEST(Settings, WithoutVariablesEachSettingHasItsDefault) {
  const Probed probed = Probe({});
#ifdef _WIN32
  // This user's own pipe (the SID differs between machines), never a TCP port.
  EXPECT_THAT(probed.values.at("endpoint"), ::testing::MatchesRegex("pipe:ipc2-S-1-.+-CHCONFIGI"));
  // The pattern has checked the form of the name, so the probe's own text can stand in the full
  // comparison below.
  const std::string endpoint = probed.values.at("endpoint");
#else
  // With both IPC2_RUNTIME_DIR and XDG_RUNTIME_DIR blank, the socket falls back to a folder under
  // /tmp named after the user id: user 1000 gets "unix:/tmp/ipc2-1000/CHCONFIGI.sock".
  const std::string endpoint = "unix:/tmp/ipc2-" + std::to_string(getuid()) + "/CHCONFIGI.sock";
#endif
  // workerStackBytes is 0 when its variable is unset, while a bad text for it gives the runtime's
  // own stack size, as the table in the next test shows.
  EXPECT_EQ(probed.values, (std::map<std::string, std::string>{{"endpoint", endpoint},
                                                               {"maxFrameBytes", "67108864"},
                                                               {"handshakeTimeoutMs", "5000"},
                                                               {"maxConnections", "10000"},
                                                               {"maxHandshakes", "256"},
                                                               {"maxHandshakesPerAddress", "32"},
                                                               {"callTimeoutMs", "0"},
                                                               {"maxConnectionObjects", "16384"},
                                                               {"maxServerObjects", "262144"},
                                                               {"workerStackBytes", "0"},
                                                               {"allowRemote", "0"},
                                                               {"allowLowerIntegrity", "0"},
                                                               {"tlsCert", ""},
                                                               {"tlsKey", ""},
                                                               {"tlsCa", ""},
                                                               {"tlsPeerName", ""},
                                                               {"tlsCrl", ""},
                                                               {"callFailures", "return"},
                                                               {"revealExceptions", "0"}}));
  EXPECT_THAT(probed.warnings, IsEmpty());
}

// A number has three outcomes. Within range it is taken as it is; below the minimum, or not a
// number, it gives way to a fallback with a warning; above the maximum it becomes the maximum,
// also with a warning. For IPC2_MAX_FRAME_BYTES, 64 is taken, 63 gives 67108864 and 2147483648
// gives 2147483647. The minimum differs by setting: 0 is good for the call timeout but not for the
// handshake timeout.
TEST(Settings, NumbersAreTakenWhenGoodAndReplacedWithAWarningWhenNot) {
  // For the worker stack this is both the smallest accepted value and the fallback for a bad one.
  // It comes from the constant so that the rows hold in builds where the size differs.
  const std::string kOwnStack = std::to_string(zyk::proglibs::ipc2::detail::kWorkerStackBytes);
  // The largest value that is still refused, so the limit is tested from both sides.
  const std::string kBelowOwnStack = std::to_string(zyk::proglibs::ipc2::detail::kWorkerStackBytes - 1);
  // The value is compared as whole text, so "007" has to come back as "7" and "-0" as "0". The
  // warning is only searched for, so a row may give just the part that matters to it.
  struct Row {
    std::string variable;
    std::string text;
    std::string setting;
    std::string value;    // what the setting becomes
    std::string warning;  // part of the one warning, or "" for none
  } rows[] = {
      {"IPC2_MAX_FRAME_BYTES", "1048576", "maxFrameBytes", "1048576", ""},
      {"IPC2_MAX_FRAME_BYTES", "64", "maxFrameBytes", "64", ""},
      {"IPC2_MAX_FRAME_BYTES", "63", "maxFrameBytes", "67108864",
       "IPC2_MAX_FRAME_BYTES=63 is out of range (at least 64)"},
      {"IPC2_MAX_FRAME_BYTES", "0", "maxFrameBytes", "67108864", "is out of range (at least 64)"},
      {"IPC2_MAX_FRAME_BYTES", "2147483647", "maxFrameBytes", "2147483647", ""},
      {"IPC2_MAX_FRAME_BYTES", "2147483648", "maxFrameBytes", "2147483647", "is above 2147483647"},
      {"IPC2_HANDSHAKE_TIMEOUT_MS", "250", "handshakeTimeoutMs", "250", ""},
      {"IPC2_HANDSHAKE_TIMEOUT_MS", "0", "handshakeTimeoutMs", "5000",
       "IPC2_HANDSHAKE_TIMEOUT_MS=0 is out of range (at least 1)"},
      {"IPC2_MAX_CONNECTIONS", "1", "maxConnections", "1", ""},
      {"IPC2_MAX_CONNECTIONS", "0", "maxConnections", "10000", "is out of range (at least 1)"},
      {"IPC2_CALL_TIMEOUT_MS", "0", "callTimeoutMs", "0", ""},
      {"IPC2_CALL_TIMEOUT_MS", "1500", "callTimeoutMs", "1500", ""},
      {"IPC2_MAX_HANDSHAKES", "8", "maxHandshakes", "8", ""},
      {"IPC2_MAX_HANDSHAKES", "0", "maxHandshakes", "256", "is out of range (at least 1)"},
      {"IPC2_MAX_HANDSHAKES_PER_ADDRESS", "1", "maxHandshakesPerAddress", "1", ""},
      {"IPC2_MAX_HANDSHAKES_PER_ADDRESS", "-3", "maxHandshakesPerAddress", "32", "is out of range (at least 1)"},
      {"IPC2_MAX_CONNECTION_OBJECTS", "1", "maxConnectionObjects", "1", ""},
      {"IPC2_MAX_CONNECTION_OBJECTS", "0", "maxConnectionObjects", "16384", "is out of range (at least 1)"},
      {"IPC2_MAX_SERVER_OBJECTS", "1000000", "maxServerObjects", "1000000", ""},
      {"IPC2_MAX_SERVER_OBJECTS", "4294967296", "maxServerObjects", "2147483647", "is above 2147483647"},
      // Never below the runtime's own size (its paths would overflow the stack), at most 1 GiB.
      {"IPC2_WORKER_STACK_BYTES", "1048576", "workerStackBytes", "1048576", ""},
      {"IPC2_WORKER_STACK_BYTES", kOwnStack, "workerStackBytes", kOwnStack, ""},
      {"IPC2_WORKER_STACK_BYTES", kBelowOwnStack, "workerStackBytes", kOwnStack,
       "IPC2_WORKER_STACK_BYTES=" + kBelowOwnStack + " is out of range (at least " + kOwnStack + "); using " + kOwnStack},
      {"IPC2_WORKER_STACK_BYTES", "0", "workerStackBytes", kOwnStack, "is out of range"},
      {"IPC2_WORKER_STACK_BYTES", "1073741824", "workerStackBytes", "1073741824", ""},
      {"IPC2_WORKER_STACK_BYTES", "1073741825", "workerStackBytes", "1073741824", "is above 1073741824"},
      {"IPC2_WORKER_STACK_BYTES", "64k", "workerStackBytes", kOwnStack, "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "007", "callTimeoutMs", "7", ""},
      {"IPC2_CALL_TIMEOUT_MS", "-0", "callTimeoutMs", "0", ""},
      // Junk.
      {"IPC2_CALL_TIMEOUT_MS", "soon", "callTimeoutMs", "0", "IPC2_CALL_TIMEOUT_MS=\"soon\" is not a number; using 0"},
      {"IPC2_CALL_TIMEOUT_MS", "15s", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", " 15", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "1.5", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "+15", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "-", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_MAX_CONNECTIONS", "0x10", "maxConnections", "10000", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "1e3", "callTimeoutMs", "0", "is not a number"},
      {"IPC2_CALL_TIMEOUT_MS", "--5", "callTimeoutMs", "0", "is not a number"},
      // Negative numbers are numbers, below the smallest allowed.
      {"IPC2_CALL_TIMEOUT_MS", "-1", "callTimeoutMs", "0",
       "IPC2_CALL_TIMEOUT_MS=-1 is out of range (at least 0); using 0"},
      {"IPC2_HANDSHAKE_TIMEOUT_MS", "-5000", "handshakeTimeoutMs", "5000",
       "=-5000 is out of range (at least 1); using 5000"},
      {"IPC2_MAX_CONNECTIONS", "-99999999999999999999999", "maxConnections", "10000", "is out of range (at least 1)"},
      // Huge numbers are the largest a setting takes (a timeout that long must not overflow a clock).
      {"IPC2_CALL_TIMEOUT_MS", "9223372036854775807", "callTimeoutMs", "2147483647",
       "IPC2_CALL_TIMEOUT_MS=9223372036854775807 is above 2147483647; using 2147483647"},
      {"IPC2_CALL_TIMEOUT_MS", "99999999999999999999999", "callTimeoutMs", "2147483647", "is above 2147483647"},
      // Once made every call fail at once: the deadline overflowed the clock.
      {"IPC2_CALL_TIMEOUT_MS", "10000000000000", "callTimeoutMs", "2147483647", "is above 2147483647"},
      {"IPC2_HANDSHAKE_TIMEOUT_MS", "10000000000000", "handshakeTimeoutMs", "2147483647", "is above 2147483647"},
      {"IPC2_MAX_FRAME_BYTES", "4294967296", "maxFrameBytes", "2147483647", "is above 2147483647"},
      {"IPC2_HANDSHAKE_TIMEOUT_MS", "2147483648", "handshakeTimeoutMs", "2147483647", "is above 2147483647"},
      {"IPC2_MAX_CONNECTIONS", "18446744073709551616", "maxConnections", "2147483647", "is above 2147483647"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message. The checks are EXPECTs, so a row with a wrong value does
    // not keep the later rows from running.
    SCOPED_TRACE(row.variable + "=" + row.text);
    const Probed probed = Probe({{row.variable, row.text}});
    EXPECT_EQ(probed.values.at(row.setting), row.value);
    // The empty text needs its own branch: every string contains "", so the matcher below would
    // accept any single warning and fail when there is none.
    if (row.warning.empty()) {
      EXPECT_THAT(probed.warnings, IsEmpty());
    } else {
      // ElementsAre with one matcher asks for exactly one warning, so a bad value reported twice
      // fails as well.
      EXPECT_THAT(probed.warnings, ::testing::ElementsAre(HasSubstr(row.warning)));
    }
  }
}

// Both switches open only for the exact text "1". Near misses such as "01", "2", "yes" and "true"
// leave them off, and so does an empty variable, which counts as unset.
TEST(Settings, OnlyOneAllowsRemoteConnectionsOrLowerIntegrityClients) {
  // The outer loop takes the two variables and the inner one the seven texts, which makes 14 runs
  // of the probe.
  for (const auto& [variable, setting] : std::vector<std::pair<std::string, std::string>>{
           {"IPC2_ALLOW_REMOTE", "allowRemote"}, {"IPC2_ALLOW_LOWER_INTEGRITY", "allowLowerIntegrity"}}) {
    for (const auto& [text, allowed] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1"}, {"0", "0"}, {"", "0"}, {"yes", "0"}, {"true", "0"}, {"01", "0"}, {"2", "0"}}) {
      SCOPED_TRACE(variable + "=" + text);
      // Only the value is compared, so this test says nothing about warnings for the refused
      // texts.
      EXPECT_EQ(Probe({{variable, text}}).values.at(setting), allowed);
    }
  }
}

// The two texts a setting of words knows, and a warning with the default for any other.
TEST(Settings, CallFailuresAndRevealingExceptionsTakeTheirValuesOrWarn) {
  // The words must match exactly: "THROW" fails on case and "throw " on its trailing space, and
  // both fall back to "return". "01" is not read as the number 1, so revealExceptions stays 0.
  struct Row {
    std::string variable;
    std::string text;
    std::string setting;
    std::string value;
    std::string warning;  // the one warning, or "" for none
  } rows[] = {
      {"IPC2_CALL_FAILURES", "return", "callFailures", "return", ""},
      {"IPC2_CALL_FAILURES", "throw", "callFailures", "throw", ""},
      {"IPC2_CALL_FAILURES", "THROW", "callFailures", "return",
       "IPC2_CALL_FAILURES=\"THROW\" is neither return nor throw; using return"},
      {"IPC2_CALL_FAILURES", "throw ", "callFailures", "return", "is neither return nor throw"},
      {"IPC2_CALL_FAILURES", "1", "callFailures", "return", "is neither return nor throw"},
      {"IPC2_REVEAL_EXCEPTIONS", "1", "revealExceptions", "1", ""},
      {"IPC2_REVEAL_EXCEPTIONS", "0", "revealExceptions", "0", ""},
      {"IPC2_REVEAL_EXCEPTIONS", "yes", "revealExceptions", "0",
       "IPC2_REVEAL_EXCEPTIONS=\"yes\" is neither 0 nor 1; using 0"},
      {"IPC2_REVEAL_EXCEPTIONS", "01", "revealExceptions", "0", "is neither 0 nor 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable + "=" + row.text);
    const Probed probed = Probe({{row.variable, row.text}});
    // The probe prints callFailures as a word and revealExceptions as a digit, so the table spells
    // its expected values the same way.
    EXPECT_EQ(probed.values.at(row.setting), row.value);
    if (row.warning.empty()) {
      EXPECT_THAT(probed.warnings, IsEmpty());
    } else {
      // A warning quotes the refused text, which keeps a stray space or wrong case visible. Rows
      // that give the full sentence also pin the fallback it names.
      EXPECT_THAT(probed.warnings, ::testing::ElementsAre(HasSubstr(row.warning)));
    }
  }
}

// Sets all five TLS variables in one run, as each feeds a setting of its own, and expects the
// texts back unchanged.
TEST(Settings, TlsFilesAndPeerNameAreTakenAsGiven) {
  const Probed probed = Probe({{"IPC2_TLS_CERT", "/etc/c/client.pem"},
                               {"IPC2_TLS_KEY", "key with space.pem"},
                               {"IPC2_TLS_CA", "ca.pem"},
                               {"IPC2_TLS_PEER_NAME", "server.example"},
                               {"IPC2_TLS_CRL", "/etc/c/revoked.crl"}});
  EXPECT_EQ(probed.values.at("tlsCert"), "/etc/c/client.pem");
  // A path with spaces must survive both the runtime and the parsing in Probe, which cuts at the
  // first space only.
  EXPECT_EQ(probed.values.at("tlsKey"), "key with space.pem");
  EXPECT_EQ(probed.values.at("tlsCa"), "ca.pem");
  EXPECT_EQ(probed.values.at("tlsPeerName"), "server.example");
  EXPECT_EQ(probed.values.at("tlsCrl"), "/etc/c/revoked.crl");
  // The test creates none of these files, so this also holds the reading of settings to giving no
  // warning about a path that does not exist.
  EXPECT_THAT(probed.warnings, IsEmpty());
}

// Pins the order of the sources: the endpoint's own variable wins over IPC2_RUNTIME_DIR, which
// wins over XDG_RUNTIME_DIR. The first folder is used directly, while the second gets an "ipc2"
// folder inside it: "/run/user/7" gives "unix:/run/user/7/ipc2/CHCONFIGI.sock". A variable that is
// set but malformed is an error and does not fall through to the folders.
TEST(Settings, TheEndpointComesFromItsVariableOrTheSocketFolder) {
  // A row holds a map rather than one variable, so that it can set two sources at once and show
  // which one wins.
  struct Row {
    std::map<std::string, std::string> set;
    std::string endpoint;
  } rows[] = {
      {{{"IPC2_ENDPOINT_CHCONFIGI", "tcp:[::1]:4000"}}, "tcp:[::1]:4000"},
      {{{"IPC2_ENDPOINT_CHCONFIGI", "tls:server.example:4433"}}, "tls:server.example:4433"},
      {{{"IPC2_ENDPOINT_CHCONFIGI", "unix:/srv/c.sock"}, {"IPC2_RUNTIME_DIR", "/ignored"}}, "unix:/srv/c.sock"},
      {{{"IPC2_ENDPOINT_CHCONFIGI", "tcp:127.0.0.1:65536"}},
       "error: IPC2_ENDPOINT_CHCONFIGI=\"tcp:127.0.0.1:65536\" is not an endpoint (unix:PATH, pipe:NAME, "
       "tcp:HOST:PORT or tls:HOST:PORT)"},
      {{{"IPC2_ENDPOINT_CHCONFIGI", "somewhere"}},
       "error: IPC2_ENDPOINT_CHCONFIGI=\"somewhere\" is not an endpoint (unix:PATH, pipe:NAME, tcp:HOST:PORT or "
       "tls:HOST:PORT)"},
      {{{"IPC2_ENDPOINT_CHCONFIGI", "pipe:private-name"}}, "pipe:private-name"},
#ifndef _WIN32
      {{{"IPC2_RUNTIME_DIR", "/run/sockets"}}, "unix:/run/sockets/CHCONFIGI.sock"},
      {{{"IPC2_RUNTIME_DIR", "/run/sockets"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "unix:/run/sockets/CHCONFIGI.sock"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, "unix:/run/user/7/ipc2/CHCONFIGI.sock"},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    // The probe prints "endpoint error: ..." on a refusal, so the value under "endpoint" begins
    // with "error: " and good and refused rows share this one comparison. Port 65536 is refused
    // because it is one above 65535, the largest TCP port.
    EXPECT_EQ(Probe(row.set).values.at("endpoint"), row.endpoint);
  }
}

}  // namespace
