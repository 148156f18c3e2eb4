// SPDX-License-Identifier: MIT
// Test server: serves the service, and writes every builder call it receives to a record file, one
// line each, prefixed with the builder's number ("b3 close()"); a builder the server lets go of
// writes "b3 released". Writes the ready file once registered and stops when the stop file appears.
//
//   chconfigi_e2e_server RECORD READY STOP [VERSION]
//
// With VERSION the root stub of every client answers the root request with that version text (or,
// for the VERSION "no-answer", with no reply at all): its broker's makeContradictionConfigurationStub
// wraps the library's stub.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"
#include "ipc2/marshallers.h"

namespace {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;
using chconfigi_test::BuilderCalls;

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

// Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for "b" + std::to_string(n).
std::string Prefix(int number) {
  std::string prefix = "b";
  prefix += std::to_string(number);
  prefix += ' ';
  return prefix;
}

class FileBuilder : public cc::IBuilder {
 public:
  FileBuilder(int number, std::shared_ptr<Recorder> recorder)
      : prefix_(Prefix(number)), recorder_(std::move(recorder)) {}
  ~FileBuilder() override { recorder_->Write(prefix_ + "released"); }
  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    recorder_->Write(prefix_ + BuilderCalls::NumericDomain(name, range));
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    recorder_->Write(prefix_ + BuilderCalls::SymbolicDomain(name, symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    recorder_->Write(prefix_ + BuilderCalls::FlaggedSymbolicDomain(name, symbols, flag));
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                        const std::string& firstText, const std::string& secondText) override {
    recorder_->Write(prefix_ + BuilderCalls::Contradiction(predicates, type, firstText, secondText));
  }
  void close() override { recorder_->Write(prefix_ + BuilderCalls::Close()); }

 private:
  std::string prefix_;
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
  explicit Service(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  std::shared_ptr<cc::IBuilder> openBuilder() override { return std::make_shared<FileBuilder>(++opened_, recorder_); }
  void Start(const std::string& version) {
    if (version.empty()) {
      RegisterServer(shared_from_this());
    } else {
      auto brokers = cc::MakeInterfaceBrokers();
      brokers->broker = std::make_unique<VersionBroker>(version);
      RegisterServerUsingBrokers(shared_from_this(), brokers);
    }
  }
  void Stop() { UnregisterServer(); }

 private:
  std::shared_ptr<Recorder> recorder_;
  std::atomic<int> opened_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: chconfigi_e2e_server RECORD READY STOP [VERSION]\n";
    return 2;
  }
  try {
    auto service = std::make_shared<Service>(std::make_shared<Recorder>(argv[1]));
    service->Start(argc > 4 ? argv[4] : "");
    std::ofstream(argv[2]) << "ready\n";
    // Polling a file keeps the program free of platform calls; the test only waits on our files.
    while (!std::filesystem::exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service->Stop();
  } catch (const std::exception& error) {
    std::cerr << "chconfigi_e2e_server: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
