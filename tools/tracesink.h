// SPDX-License-Identifier: MIT
// Where the tool sends the trace facility's records: fatal reports become "chconfigi: <message>"
// lines on standard error, either at once (a server has no better moment) or held until the
// command knows whether it has a clearer message of its own (a client that lost its server).
// Entry traces, when a trace level enables them, are printed at once.
#pragma once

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
  std::vector<std::string> TakePending();
  void PrintPending();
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
  std::vector<std::string> pending_;
};

}  // namespace chconfigi_tool
