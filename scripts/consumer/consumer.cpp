// Builds the values of the documentation's examples against the installed headers and libraries and
// checks their text forms and the parser's fatal report, the library's version, and that a failed
// Connect throws the runtime's ConnectError and the endpoint functions are there through
// <chconfigi/chconfigi.h> alone. Exit status 0 when everything matches.
#include <chconfigi/chconfigi.h>
#include <trace/trace.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zyk::iface::chconfigi;

namespace {
int failures = 0;
std::string lastFatal;

void expect(const std::string& got, const std::string& want) {
  if (got != want) {
    std::fprintf(stderr, "mismatch:\n  got  %s\n  want %s\n", got.c_str(), want.c_str());
    ++failures;
  }
}

void sink(const trace_record* record, void*) {
  if (record->fatal) lastFatal = record->message;
}
}  // namespace

int main() {
  expect(Range().toString(), "Range; lower_bound=0; upper_bound=0");
  expect(ToString(Range(-3, 12)), "Range; lower_bound=-3; upper_bound=12");
  expect(ToString(Predicate("speed")), "Predicate; name=speed");
  expect(ToString(NumericPredicate("w", {Range(1, 5), Range(7, 7)})),
         "NumericPredicatePredicate; name=w; included_values=[Range; lower_bound=1; upper_bound=5, "
         "Range; lower_bound=7; upper_bound=7]");
  expect(ToString(SymbolicPredicate("colour", SymbolList{"red", "green"})),
         "SymbolicPredicatePredicate; name=colour; included_values=[red, green]");
  Predicate held = NumericPredicate("x", {Range(1, 2)});
  expect(ToString(std::vector<Predicate>{held}), "[Predicate; name=x]");
  expect(held.instanceOf<NumericPredicate>() ? "numeric" : "other", "numeric");
  expect(Range(1, 9) < Range(2, 0) ? "less" : "not less", "less");

  trace_set_sink(&sink, nullptr);
  ContradictionType type = FromString<ContradictionType>("violation");
  trace_set_sink(nullptr, nullptr);
  expect(ToString(type), "CONTRADICTIONTYPE_NOT_AVAILABLE");
  expect(lastFatal, "Value is not a ContradictionType: violation");
  expect(ToString(FromString<ContradictionType>("CONTRADICTIONTYPE_VIOLATION")), "CONTRADICTIONTYPE_VIOLATION");

  expect(LibraryVersion(), CHCONFIGI_VERSION);

  // Nobody listens in a folder that does not exist; the exception comes out of the runtime library.
  setenv("IPC2_ENDPOINT_CHCONFIGI", "unix:/nonexistent-chconfigi-consumer/x.sock", 1);
  std::string caught = "nothing";
  try {
    IContradictionConfiguration::Connect();
  } catch (const zyk::proglibs::ipc2::ConnectError& error) {
    caught = std::string(error.what()).find("/nonexistent-chconfigi-consumer/x.sock") != std::string::npos
                 ? "ConnectError naming the endpoint"
                 : std::string("ConnectError: ") + error.what();
  } catch (const std::exception& error) {
    caught = std::string("other exception: ") + error.what();
  }
  expect(caught, "ConnectError naming the endpoint");
  // The endpoint functions come with <chconfigi/chconfigi.h> too.
  expect(zyk::proglibs::ipc2::ResolveEndpoint("CHCONFIGI"), "unix:/nonexistent-chconfigi-consumer/x.sock");
  expect(zyk::proglibs::ipc2::ServedEndpoint("CHCONFIGI"), "");

  std::printf("%s\n", failures == 0 ? "consumer: all checks passed" : "consumer: checks failed");
  return failures == 0 ? 0 : 1;
}
