// SPDX-License-Identifier: MIT
// How deep the worker threads that serve connections go into their stacks, path by path: the
// handshake over each transport (TLS with an EC and an RSA key: OpenSSL's handshake and record
// layer), the binding's stubs and marshallers with the largest values the interface carries,
// implementations that throw, requests that do not decode, trace records, a goodbye with a reason,
// the heap trim, and the tool's recording server and proxy (whose calls to its upstream server over
// tls: run on the worker). Every path must stay within an eighth of the worker stack
// (kWorkerStackBytes, base/thread.h), about twice the deepest path measured: the rest belongs to the
// server's implementation, and a path that grows into it fails here instead of crashing a server. Each case prints
// its figure; docs/runtime.md keeps those of the Release build.
//
// The workers measure themselves (base/stackuse.h): Linux only, skipped elsewhere. The test links
// the libraries' objects, so that its server runs on the pool it measures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/memorytrim.h"
#include "base/stackuse.h"
#include "base/thread.h"
#include "base/workerpool.h"
#include "buildercalls.h"
#include "childprocess.h"
#include "chconfigi/chconfigi.h"
#include "chconfigiconnector.h"
#include "chconfigiprotocol.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/requestenvelope.h"
#include "ipc2/settings.h"
#include "stackdepth.h"
#include "proxy.h"
#include "server.h"
#include "testsupport.h"
#include "trace/trace.h"

namespace workerstack_test {
namespace {

namespace ipc2 = zyk::proglibs::ipc2;
namespace cc = zyk::iface::chconfigi;
using ipc2::detail::kWorkerStackBytes;
using ipc2::detail::StackUse;
using ipc2::detail::WorkerPool;
using testsupport::WaitFor;

constexpr const char* kComponent = "CHCONFIGI";

// Waits until every worker waits for a task, twice in a row a little apart: the server has done
// what the client's last step gave it (a connection's end included).
void WaitForIdleWorkers() {
  for (int quiet = 0; quiet < 2;) {
    ASSERT_TRUE(WaitFor([] { return WorkerPool::Shared().Idle() == WorkerPool::Shared().Workers(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    quiet = WorkerPool::Shared().Idle() == WorkerPool::Shared().Workers() ? quiet + 1 : 0;
  }
}

// A builder that takes every call, or throws from every one.
class Builder final : public testsupport::RecordingBuilder {
 public:
  explicit Builder(bool throws, std::atomic<int>& released)
      : RecordingBuilder([throws](const testsupport::Call&) {
          if (throws) throw std::runtime_error("the implementation refuses this call");
        }),
        released_(released) {}
  ~Builder() override { ++released_; }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

 private:
  std::atomic<int>& released_;
};

class Service final : public cc::IContradictionConfiguration, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(bool throws) : throws_(throws) {}
  std::shared_ptr<cc::IBuilder> openBuilder() override { return std::make_shared<Builder>(throws_, released_); }
  void Serve() { RegisterServer(shared_from_this()); }
  static void Withdraw() { UnregisterServer(); }
  // Builders the server let go of: their connection ended, or the client released them.
  int Released() const { return released_; }

 private:
  bool throws_;
  std::atomic<int> released_{0};
};

// 100,000 predicates of every kind: the bulk list a client sends in one addContradiction.
std::vector<cc::Predicate> BulkPredicates() {
  std::vector<cc::Predicate> predicates;
  predicates.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    std::string name = "p" + std::to_string(i);
    switch (i % 3) {
      case 0:
        predicates.emplace_back(std::move(name));
        break;
      case 1:
        predicates.push_back(cc::NumericPredicate(std::move(name), {cc::Range(INT_MIN, i), cc::Range(i, INT_MAX)}));
        break;
      default:
        predicates.push_back(cc::SymbolicPredicate(std::move(name), {"a", "b", std::to_string(i)}));
        break;
    }
  }
  return predicates;
}

enum class Transport { Unix, Tcp, TlsEc, TlsRsa };
// The service: the test's own (taking every call, or throwing from each), the tool's recording
// server (serve), or the tool's forwarding proxy, which makes the calls of a client itself, on the
// worker, to a `chconfigi serve` process over tls: (RSA).
enum class Implementation { Takes, Throws, ToolRecorder, ToolProxy };

struct Path {
  const char* name;
  Transport transport;
  Implementation implementation;
  // The client's side of the path; the workers' stacks are measured while it runs.
  std::function<void()> run;
  // The server starts with a budget for requests below the client's request.
  bool smallBudget = false;
  // No builder is opened, so none is released at the end.
  bool noBuilder = false;
  // Entry traces too (the binding's entry points write them: the proxy's Connect, on a worker).
  bool entryTraces = false;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

// Where the clients connect: the component's endpoint, unless this says otherwise (the proxy's,
// whose own calls go to the component's endpoint).
std::string target;

// The client's builder calls, on a builder of a new connection that it then releases.
void OnBuilder(const std::function<void(cc::IBuilder&)>& calls) {
  auto root = cc::TheConnector()->Connect(target, cc::MakeInterfaceBrokers());
  auto builder = root->openBuilder();
  ASSERT_NE(builder, nullptr);
  calls(*builder);
}

void Handshake() {
  OnBuilder([](cc::IBuilder&) {});
}

void EveryOperation() {
  OnBuilder([](cc::IBuilder& builder) { testsupport::Play(builder, testsupport::FullScript("stack")); });
}

void BulkList() {
  OnBuilder([](cc::IBuilder& builder) {
    builder.addContradiction(BulkPredicates(), cc::CONTRADICTIONTYPE_VIOLATION, "first", "second");
    builder.close();
  });
}

// Each call fails on the server; with reasons read, the client learns why.
void ThrowingImplementation() {
  OnBuilder([](cc::IBuilder& builder) {
    for (const auto& call : testsupport::FullScript("throws")) {
      EXPECT_THROW(testsupport::Play(builder, call), ipc2::CallError);
    }
  });
}

// Raw requests the binding's stubs and the runtime cannot decode, each answered with no reply and
// its reason (and a trace record), on one connection that stays open.
void UndecodableRequests() {
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(kComponent, "", {cc::kModuleName});
  const uint8_t module = connection->GetModuleId(cc::kModuleName);
  const auto send = [&](int32_t objectId, uint8_t moduleId, int32_t method, const std::vector<uint8_t>& body) {
    auto request = connection->Allocate(ipc2::RequestEnvelope::kSize + static_cast<int32_t>(body.size()));
    ipc2::RequestEnvelope::Write(*request, objectId, moduleId, method);
    request->Write(body.data(), static_cast<int32_t>(body.size()));
    return connection->Send(std::move(request), true);
  };
  auto root = send(cc::kRootObjectId, cc::kRootModuleId, cc::METHOD_ROOT, {});
  ASSERT_NE(root, nullptr);
  const int32_t rootId = cc::GetRawInt(root->Read(cc::kRawIntSize));
  auto opened = send(rootId, module, cc::METHOD_OPEN_BUILDER, {});
  ASSERT_NE(opened, nullptr);
  const int32_t builderId = cc::GetRawInt(opened->Read(cc::kRawIntSize));
  // A million predicates announced, none there; a name longer than the request; an unknown method;
  // an object the connection does not have.
  EXPECT_THROW(send(builderId, module, cc::METHOD_ADD_CONTRADICTION, {0x40, 0x42, 0x0F, 0x00}), ipc2::CallError);
  EXPECT_THROW(send(builderId, module, cc::METHOD_ADD_NUMERIC_DOMAIN, {0xFF, 0xFF, 0x00, 0x00, 'n'}), ipc2::CallError);
  EXPECT_THROW(send(builderId, module, 99, {}), ipc2::CallError);
  EXPECT_THROW(send(rootId, module, 99, {}), ipc2::CallError);
  EXPECT_THROW(send(12345, module, cc::METHOD_CLOSE, {}), ipc2::CallError);
  EXPECT_TRUE(connection->IsConnected());
}

// A request larger than the server's budget: the server says goodbye with the reason and closes
// (the client may lose the goodbye to the closed socket; the server's path is what counts here).
void Goodbye() {
  OnBuilder([](cc::IBuilder& builder) {
    EXPECT_THROW(builder.addSymbolicDomain("large", cc::SymbolList(4, std::string(64 * 1024, 'x'))), ipc2::CallError);
  });
}

// Large requests decoded and dropped note their bytes; an idle worker trims the heap once due.
void HeapTrim() {
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 4096; ++i) blocks.emplace_back(new char[16 * 1024]());
  }
  ipc2::detail::MemoryTrim::Note(ipc2::detail::MemoryTrim::kEnoughBytes);
  ASSERT_TRUE(WaitFor([] { return !ipc2::detail::MemoryTrim::DueAt(); }));
}

const std::vector<Path>& Paths() {
  static const std::vector<Path> paths = {
      {"HandshakeUnix", Transport::Unix, Implementation::Takes, Handshake},
      {"HandshakeTcp", Transport::Tcp, Implementation::Takes, Handshake},
      {"HandshakeTlsEc", Transport::TlsEc, Implementation::Takes, Handshake},
      {"HandshakeTlsRsa", Transport::TlsRsa, Implementation::Takes, Handshake},
      {"EveryOperationUnix", Transport::Unix, Implementation::Takes, EveryOperation},
      {"EveryOperationTlsRsa", Transport::TlsRsa, Implementation::Takes, EveryOperation},
      {"BulkListUnix", Transport::Unix, Implementation::Takes, BulkList},
      {"BulkListTlsEc", Transport::TlsEc, Implementation::Takes, BulkList},
      {"ThrowingImplementation", Transport::Unix, Implementation::Throws, ThrowingImplementation},
      {"ThrowingImplementationTlsRsa", Transport::TlsRsa, Implementation::Throws, ThrowingImplementation},
      {"UndecodableRequests", Transport::Tcp, Implementation::Takes, UndecodableRequests},
      {"GoodbyeWithReason", Transport::Unix, Implementation::Takes, Goodbye, true},
      {"HeapTrim", Transport::Unix, Implementation::Takes, HeapTrim, false, true},
      {"ToolRecorderEveryOperation", Transport::Unix, Implementation::ToolRecorder, EveryOperation},
      {"ToolRecorderBulkList", Transport::Unix, Implementation::ToolRecorder, BulkList},
      {"ToolProxyToTlsEveryOperation", Transport::TlsRsa, Implementation::ToolProxy, EveryOperation, false, false, true},
      {"ToolProxyToTlsBulkList", Transport::TlsRsa, Implementation::ToolProxy, BulkList},
  };
  return paths;
}

// A CA and a server certificate for 127.0.0.1 signed by it, of one key type, made with openssl; the
// RSA CA has a revocation list (revoking nothing), which both sides then check.
constexpr const char* kMakeCertificates = R"(set -e
pair() { openssl req -x509 -newkey "$2" -nodes -keyout "$1-ca.key" -out "$1-ca.pem" -days 30 -subj "/CN=$1 ca" 2>/dev/null
         openssl req -newkey "$2" -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
         printf 'subjectAltName=IP:127.0.0.1\n' > "$1.ext"
         openssl x509 -req -in "$1.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -out "$1.pem" -days 30 \
           -extfile "$1.ext" 2>/dev/null; }
pair ec ec:ec.params
pair rsa rsa:4096
mkdir crl && : > crl/index.txt && echo 01 > crl/number
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=crl/index.txt\ncrlnumber=crl/number\ndefault_md=sha256\ndefault_crl_days=30\n' > crl.cnf
openssl ca -config crl.cnf -keyfile rsa-ca.key -cert rsa-ca.pem -gencrl -out rsa.crl 2>/dev/null
chmod 600 ./*.key
)";

class WorkerStack : public ::testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() {
    if (!StackUse::Supported()) {
      return;
    }
    StackUse::Watch(true);
#if defined(IPC2_WITH_TLS)
    certificates_ = std::filesystem::temp_directory_path() /
                    ("chconfigi-workerstack-" + std::to_string(std::random_device{}() % 1000000));
    std::filesystem::create_directories(certificates_);
    const std::string command = "cd " + testsupport::Quote(certificates_.string()) +
                                " && openssl ecparam -name prime256v1 -out ec.params && sh -c " +
                                testsupport::Quote(kMakeCertificates);
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificates";
#endif
  }

  static void TearDownTestSuite() {
    StackUse::Watch(false);
    if (!certificates_.empty()) {
      std::filesystem::remove_all(certificates_);
    }
  }

  void SetUp() override {
    if (!StackUse::Supported()) {
      GTEST_SKIP() << "the workers' stacks are measured on Linux only";
    }
    const Path& path = GetParam();
    saved_ = ipc2::GetSettings();
    ipc2::Settings settings = saved_;
    settings.callFailures = ipc2::CallFailures::Throw;
    settings.revealExceptions = true;
    if (path.transport == Transport::TlsEc || path.transport == Transport::TlsRsa) {
#if defined(IPC2_WITH_TLS)
      const std::string key = path.transport == Transport::TlsEc ? "ec" : "rsa";
      settings.tlsCert = (certificates_ / (key + ".pem")).string();
      settings.tlsKey = (certificates_ / (key + ".key")).string();
      settings.tlsCa = (certificates_ / (key + "-ca.pem")).string();
      if (path.transport == Transport::TlsRsa) {
        settings.tlsCrl = (certificates_ / "rsa.crl").string();
      }
#else
      GTEST_SKIP() << "built without tls: endpoints";
#endif
    }
    // The server takes its budget as it starts (the client does not know it).
    if (path.smallBudget) {
      settings.maxPendingBytes = 64 * 1024;
      settings.frameTimeoutMs = 100;
    }
    ipc2::SetSettings(settings);
    if (path.entryTraces) {
      trace_set_level(2);
    }
    const char* endpoints[] = {"unix:", "tcp:127.0.0.1:0", "tls:127.0.0.1:0", "tls:127.0.0.1:0"};
    std::string endpoint = endpoints[static_cast<int>(path.transport)];
    if (path.transport == Transport::Unix || path.implementation == Implementation::ToolProxy) {
      endpoint = "unix:";
      socket_ = std::filesystem::temp_directory_path() /
                ("chconfigi-workerstack-" + std::to_string(std::random_device{}() % 1000000) + ".sock");
      endpoint += socket_.string();
    }
    ipc2::SetEndpoint(kComponent, endpoint);
    log_ = std::make_shared<chconfigi_tool::SessionLog>([this](const std::string& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
    if (path.implementation == Implementation::ToolRecorder) {
      recorder_ = chconfigi_tool::RecordingServer::Make(log_);
      recorder_->Start();
    } else if (path.implementation == Implementation::ToolProxy) {
      // The proxy listens on a Unix socket; its upstream is a tool process on tls: (this process's
      // certificate settings are those of both).
      const std::string upstream = StartUpstream(settings);
      ASSERT_NE(upstream, "") << (upstream_ ? upstream_->Errors() : "");
      proxy_ = chconfigi_tool::ForwardingProxy::Make(upstream, log_);
      proxy_->Start(endpoint);
      target = endpoint;
    } else {
      service_ = std::make_shared<Service>(path.implementation == Implementation::Throws);
      service_->Serve();
    }
    if (!proxy_) {
      const std::string served = ipc2::ServedEndpoint(kComponent);
      ASSERT_NE(served, "");
      ipc2::SetEndpoint(kComponent, served);
    }
    if (path.smallBudget) {
      settings.maxPendingBytes = saved_.maxPendingBytes;
      settings.frameTimeoutMs = saved_.frameTimeoutMs;
      ipc2::SetSettings(settings);
    }
    WaitForIdleWorkers();
  }

  // Starts `chconfigi serve` on any free tls: port; its endpoint, or "" when it did not start.
  std::string StartUpstream(const ipc2::Settings& settings) {
    upstream_ = std::make_unique<testsupport::Process>(testsupport::Command{
        .program = CHCONFIGI_TOOL_PATH,
        .arguments = {"serve", "--endpoint", "tls:127.0.0.1:0", "--out", (certificates_ / "upstream.json").string()},
        .environment = {{"IPC2_TLS_CERT", settings.tlsCert},
                        {"IPC2_TLS_KEY", settings.tlsKey},
                        {"IPC2_TLS_CA", settings.tlsCa},
                        {"IPC2_TLS_CRL", settings.tlsCrl}}});
    const std::string said = "chconfigi: serving on ";
    std::string line;
    WaitFor([&] {
      const std::string errors = upstream_->Errors();
      const auto start = errors.find(said);
      const auto end = start == std::string::npos ? start : errors.find_first_of(" ;\n", start + said.size());
      if (end == std::string::npos) {
        return !upstream_->Running();
      }
      line = errors.substr(start + said.size(), end - start - said.size());
      return true;
    });
    return line;
  }

  void TearDown() override {
    trace_set_level(0);  // the level without DUS_TRACE_LEVEL
    target.clear();
    if (proxy_) proxy_->Stop();
    if (upstream_) {
      upstream_->Terminate();
      EXPECT_EQ(upstream_->Wait(), 0) << upstream_->Errors();
    }
    if (recorder_) recorder_->Stop();
    if (service_) Service::Withdraw();
    ipc2::SetEndpoint(kComponent, "");
    ipc2::SetSettings(saved_);
    if (!socket_.empty()) std::filesystem::remove(socket_);
  }

  static std::filesystem::path certificates_;
  ipc2::Settings saved_;
  std::filesystem::path socket_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<chconfigi_tool::SessionLog> log_;
  std::shared_ptr<chconfigi_tool::RecordingServer> recorder_;
  std::shared_ptr<chconfigi_tool::ForwardingProxy> proxy_;
  std::unique_ptr<testsupport::Process> upstream_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

std::filesystem::path WorkerStack::certificates_;

TEST_P(WorkerStack, StaysWithinHalfTheWorkerStack) {
  const Path& path = GetParam();
  StackUse::Reset();
  path.run();
  if (service_ && !path.noBuilder) {
    // The connection ended on the server: its builders are dropped there.
    ASSERT_TRUE(WaitFor([this] { return service_->Released() >= 1; }));
  }
  if (recorder_ || proxy_) {
    ASSERT_TRUE(WaitFor([this] { return log_->ClosedCount() >= 1; }));
    std::lock_guard lock(linesMutex_);
    ASSERT_EQ(lines_.size(), 1U) << log_->WriteError();
  }
  WaitForIdleWorkers();
  const size_t deepest = StackUse::Deepest();
  std::printf("[ stack    ] %-30s %7zu bytes of %zu\n", path.name, deepest, kWorkerStackBytes);
  RecordProperty("deepest_bytes", std::to_string(deepest));
  // Nothing measured means the measuring is broken, not that the path is shallow.
  EXPECT_GT(deepest, 0U);
  EXPECT_LT(deepest, kWorkerStackBytes / 8) << path.name << " went " << deepest << " bytes deep";
}

INSTANTIATE_TEST_SUITE_P(Paths, WorkerStack, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

using testsupport::UseStack;

// The measuring itself: a task that uses a known amount of stack is measured at least that deep,
// and not much deeper than the worker's own frames add.
TEST(StackUseMeasure, FindsTheDepthOfAKnownTask) {
  if (!StackUse::Supported()) {
    GTEST_SKIP() << "the workers' stacks are measured on Linux only";
  }
  StackUse::Watch(true);
  WorkerPool::Shared().Warm();
  WaitForIdleWorkers();
  for (const size_t bytes : {size_t{8} * 1024, size_t{24} * 1024}) {
    StackUse::Reset();
    std::atomic<bool> done{false};
    WorkerPool::Shared().Post([bytes, &done] {
      UseStack(bytes);
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    WaitForIdleWorkers();
    const size_t deepest = StackUse::Deepest();
    EXPECT_GE(deepest, bytes);
    EXPECT_LT(deepest, bytes * 2 + 16 * 1024) << bytes;
  }
  StackUse::Watch(false);
}

}  // namespace
}  // namespace workerstack_test
