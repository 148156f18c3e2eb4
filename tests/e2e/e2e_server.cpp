// SPDX-License-Identifier: MIT
// Test server: serves the service, and writes every builder call it receives to a record file, one
// line each, prefixed with its implementation's and its builder's number ("s1.b3 close()"). A
// builder the server lets go of writes "s1.b3 released", an implementation "s1 released".
//
//   chconfigi_e2e_server RECORD [VERSION]
//
// Registers implementation s1 and prints "ready" (or "failed: ..." and exits 1). Then reads commands
// on standard input, one a line, and answers each on standard output:
//   endpoint     the endpoint it listens on (the port taken, for tcp:HOST:0) -> "tcp:127.0.0.1:40173"
//   unregister   unregisters and lets go of its implementation        -> "unregistered"
//   register     registers a new implementation sN and lets go of the one before -> "registered sN"
//   stop         (or end of input) unregisters and exits 0
//
// With VERSION the root stub of every client answers the root request with that version text (or,
// for the VERSION "no-answer", with no reply at all): its broker's makeContradictionConfigurationStub
// wraps the library's stub.
//
// Two numeric domains are more than a record: addNumericDomain("throw", ...) throws "user asked to
// throw" once recorded, and addNumericDomain("sleep", Range(ms, ...)) sleeps that long first. With
// E2E_SERVER_FAILS_AT=NAME in the environment, a domain of that name throws the same.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"
#include "ipc2/connector.h"
#include "ipc2/marshallers.h"
#include "ipc2/settings.h"

namespace {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;
using testsupport::Call;
class Recorder {
 public:
  explicit Recorder(const std::string& path) : out_(path, std::ios::binary | std::ios::app) {}
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

class FileBuilder : public testsupport::RecordingBuilder {
 public:
  FileBuilder(const std::string& name, std::shared_ptr<Recorder> recorder)
      : RecordingBuilder(
            [recorder, prefix = name + " "](Call call) { recorder->Write(prefix + testsupport::Line(call)); }),
        name_(name),
        recorder_(std::move(recorder)) {}
  ~FileBuilder() override { recorder_->Write(name_ + " released"); }

  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(range.getLowerBound()));
    }
    RecordingBuilder::addNumericDomain(name, range);
    FailAt(name);
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    RecordingBuilder::addSymbolicDomain(name, symbols);
    FailAt(name);
  }

 private:
  static void FailAt(const std::string& name) {
    static const char* const failAt = std::getenv("E2E_SERVER_FAILS_AT");
    if (name == "throw" || (failAt != nullptr && name == failAt)) {
      throw std::runtime_error("user asked to throw");
    }
  }

  std::string name_;
  std::shared_ptr<Recorder> recorder_;
};

// The library's root stub, except that the root request is answered with another version text.
class VersionStub : public ipc2::IStub {
 public:
  VersionStub(std::shared_ptr<ipc2::IStub> inner, std::shared_ptr<cc::IContradictionConfiguration> implementation,
              std::shared_ptr<cc::InterfaceBrokers> brokers, std::string version)
      : inner_(std::move(inner)),
        implementation_(std::move(implementation)),
        brokers_(std::move(brokers)),
        version_(std::move(version)) {}

  int32_t GetObjectId() override { return inner_->GetObjectId(); }
  void* GetImplementationAddress() override { return inner_->GetImplementationAddress(); }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int32_t DecreaseReferenceCount(int32_t n) override { return inner_->DecreaseReferenceCount(n); }
  bool IsValid() override { return true; }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    const int32_t start = request->ReadPosition();
    request->Read(1);
    const int32_t method = ipc2::IntMarshaller::Decode(request, connection);
    if (method != 0) {
      auto copy = std::make_shared<ipc2::ByteStream>(request->Data(), request->Size());
      copy->Read(start);
      connection->Free(request);
      return inner_->Receive(copy, connection);
    }
    if (version_ == "no-answer") {
      connection->Free(request);
      return nullptr;
    }
    auto reply = connection->Allocate(cc::ContradictionConfigurationMarshaller::SizeOf(implementation_) +
                                      ipc2::StringMarshaller::SizeOf(version_));
    connection->Free(request);
    cc::ContradictionConfigurationMarshaller::Encode(reply, implementation_, connection, brokers_);
    ipc2::StringMarshaller::Encode(reply, version_, connection);
    return reply;
  }

 private:
  std::shared_ptr<ipc2::IStub> inner_;
  std::shared_ptr<cc::IContradictionConfiguration> implementation_;
  std::shared_ptr<cc::InterfaceBrokers> brokers_;
  std::string version_;
};

class VersionBroker : public cc::InterfaceBroker {
 public:
  explicit VersionBroker(std::string version) : version_(std::move(version)) {}
  std::shared_ptr<ipc2::IStub> makeContradictionConfigurationStub(
      void* address, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
      std::shared_ptr<cc::InterfaceBrokers> brokers,
      std::shared_ptr<cc::IContradictionConfiguration> implementation) override {
    auto inner =
        InterfaceBroker::makeContradictionConfigurationStub(address, objectId, connection, brokers, implementation);
    return std::make_shared<VersionStub>(std::move(inner), std::move(implementation), std::move(brokers), version_);
  }

 private:
  std::string version_;
};

class Service : public cc::IContradictionConfiguration, public std::enable_shared_from_this<Service> {
 public:
  Service(int number, std::shared_ptr<Recorder> recorder)
      // Appended rather than "s" + ...: mingw's g++ 12 warns falsely there (-Wrestrict) at -O3.
      : name_(std::string("s").append(std::to_string(number))), recorder_(std::move(recorder)) {}
  ~Service() override { recorder_->Write(name_ + " released"); }
  std::shared_ptr<cc::IBuilder> openBuilder() override {
    return std::make_shared<FileBuilder>(name_ + ".b" + std::to_string(++opened_), recorder_);
  }
  void Start(const std::string& version) {
    if (version.empty()) {
      RegisterServer(shared_from_this());
    } else {
      auto brokers = cc::MakeInterfaceBrokers();
      brokers->broker = std::make_unique<VersionBroker>(version);
      RegisterServerUsingBrokers(shared_from_this(), brokers);
    }
  }
  static void Stop() { UnregisterServer(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Recorder> recorder_;
  std::atomic<int> opened_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: chconfigi_e2e_server RECORD [VERSION]\n";
    return 2;
  }
  const std::string version = argc > 2 ? argv[2] : "";
  auto recorder = std::make_shared<Recorder>(argv[1]);
  int registrations = 1;
  // Only the registration and the connections that hold it keep an implementation alive; this
  // holds the current one while registering it, and lets go once it is registered.
  try {
    std::make_shared<Service>(registrations, recorder)->Start(version);
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << std::endl;
    return 1;
  }
  // Later registrations take the same endpoint, also when the first asked for any free port.
  const std::string endpoint = ipc2::ServedEndpoint("CHCONFIGI");
  ipc2::SetEndpoint("CHCONFIGI", endpoint);
  std::cout << "ready" << std::endl;
  try {
    for (std::string command; std::getline(std::cin, command) && command != "stop";) {
      if (command == "endpoint") {
        std::cout << endpoint << std::endl;
      } else if (command == "unregister") {
        Service::Stop();
        std::cout << "unregistered" << std::endl;
      } else if (command == "register") {
        auto service = std::make_shared<Service>(++registrations, recorder);
        service->Start(version);
        std::cout << "registered " << service->Name() << std::endl;
      } else {
        std::cout << "unknown command: " << command << std::endl;
      }
    }
    Service::Stop();
  } catch (const std::exception& error) {
    std::cerr << "chconfigi_e2e_server: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
