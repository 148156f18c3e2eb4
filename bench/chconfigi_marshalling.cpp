// SPDX-License-Identifier: MIT
// Micro benchmarks of the value marshallers: SizeOf, Encode and Decode of a small and a large mixed
// predicate list, a SymbolList and a range list. Bytes per second count the encoded bytes.
//
// Encode writes into one stream that is emptied before every call (no allocation per call), as a
// request of the right size is written once. Decode reads from one stream that is refilled with the
// encoded bytes before every call; the refill is a plain copy into the stream's buffer and is part of
// the time (a received request is copied in from the socket too).
//
//   chconfigi_marshalling [--benchmark_filter=PredicateList]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "chconfigi/brokers.h"
#include "chconfigi/marshallers.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"

#include "benchvalues.h"

namespace ipc2 = zyk::proglibs::ipc2;
using namespace zyk::iface::chconfigi;

using benchvalues::MixedPredicates;

namespace {

SymbolList Symbols(int count) {
  SymbolList symbols;
  for (int i = 0; i < count; ++i) {
    symbols.push_back("symbol_" + std::to_string(i));
  }
  return symbols;
}

std::vector<Range> Ranges(int count) {
  std::vector<Range> ranges;
  for (int i = 0; i < count; ++i) {
    ranges.emplace_back(-i, i * 7);
  }
  return ranges;
}

// The same three benchmarks for every marshalled value.
template <typename Marshaller, typename Value>
struct Workload {
  Value value;
  int elements = 0;

  void CountElements(benchmark::State& state) const {
    if (elements > 0) state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * elements);
  }

  void SizeOf(benchmark::State& state) const {
    int size = 0;
    for (auto _ : state) {
      size = Marshaller::SizeOf(value);
      benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    CountElements(state);
  }

  void Encode(benchmark::State& state) const {
    auto connection = std::make_shared<ipc2::ConnectionHandler>();
    auto brokers = MakeInterfaceBrokers();
    const int size = Marshaller::SizeOf(value);
    auto stream = std::make_shared<ipc2::ByteStream>(size);
    for (auto _ : state) {
      stream->Reset(size);
      Marshaller::Encode(stream, value, connection, brokers);
      benchmark::DoNotOptimize(stream->Data());
    }
    if (stream->Size() != size) {
      state.SkipWithError("Encode wrote another number of bytes than SizeOf announced");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    CountElements(state);
  }

  void Decode(benchmark::State& state) const {
    auto connection = std::make_shared<ipc2::ConnectionHandler>();
    auto brokers = MakeInterfaceBrokers();
    const int size = Marshaller::SizeOf(value);
    auto encoded = std::make_shared<ipc2::ByteStream>(size);
    Marshaller::Encode(encoded, value, connection, brokers);
    auto stream = std::make_shared<ipc2::ByteStream>(size);
    for (auto _ : state) {
      stream->Reset(size);
      stream->Write(encoded->Data(), size);
      Value decoded = Marshaller::Decode(stream, connection, brokers);
      benchmark::DoNotOptimize(decoded);
    }
    if (!(Marshaller::Decode(std::make_shared<ipc2::ByteStream>(encoded->Data(), size), connection, brokers) ==
          value)) {
      state.SkipWithError("Decode did not give back the encoded value");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    CountElements(state);
  }
};

// `elements` > 0 also reports elements per second, whose inverse is the time per element.
template <typename Marshaller, typename Value>
void RegisterAll(const std::string& name, Value value, int elements = 0) {
  auto workload =
      std::make_shared<Workload<Marshaller, Value>>(Workload<Marshaller, Value>{std::move(value), elements});
  benchmark::RegisterBenchmark((name + "/SizeOf").c_str(), [workload](benchmark::State& s) { workload->SizeOf(s); });
  benchmark::RegisterBenchmark((name + "/Encode").c_str(), [workload](benchmark::State& s) { workload->Encode(s); });
  benchmark::RegisterBenchmark((name + "/Decode").c_str(), [workload](benchmark::State& s) { workload->Decode(s); });
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll<PredicateListMarshaller>("PredicateList/10", MixedPredicates(10));
  RegisterAll<PredicateListMarshaller>("PredicateList/1000", MixedPredicates(1000));
  // The bulk list of the peer benchmarks at three lengths: time per predicate must stay the same.
  for (int count : {2000, 20000, 200000}) {
    RegisterAll<PredicateListMarshaller>("BulkList/" + std::to_string(count), benchvalues::BulkPredicates(count),
                                         count);
  }
  RegisterAll<SymbolListMarshaller>("SymbolList/256", Symbols(256));
  RegisterAll<RangeListMarshaller>("RangeList/256", Ranges(256));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
