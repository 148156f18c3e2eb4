// SPDX-License-Identifier: MIT
// Where the tool sends the trace facility's records: fatal reports become "chconfigi: <message>"
// lines on standard error, either at once (a server has no better moment) or held until the
// command knows whether it has a clearer message of its own (a client that lost its server).
// Other records (the runtime's, entry traces, the proxy's) are printed only when verbose, as
// "trace: ..." lines: a failure is the command's one line, and the records of it would say it again.
// The one exception is a setting the runtime could not use, which is said as a line of the tool.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace chconfigi_tool {

class TraceSink {
 public:
  static TraceSink& Instance();
  // Routes the trace facility's records here.
  void Install();

  void SetImmediate(bool immediate);
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool Verbose() const { return verbose_; }
  std::vector<std::string> TakePending();
  void DropPending();

  void Fatal(const std::string& message);

  // While it lives, fatal reports made on this thread are also copied into `reports` (a proxy
  // learns this way what the library reported about one upstream connection).
  class CopyOnThisThread {
   public:
    explicit CopyOnThisThread(std::vector<std::string>& reports);
    ~CopyOnThisThread();
    CopyOnThisThread(const CopyOnThisThread&) = delete;
    CopyOnThisThread& operator=(const CopyOnThisThread&) = delete;

   private:
    std::vector<std::string>* previous_;
  };

 private:
  std::mutex mutex_;
  bool immediate_ = false;
  std::atomic<bool> verbose_{false};
  std::vector<std::string> pending_;
};

}  // namespace chconfigi_tool
