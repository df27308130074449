// The client's debug trace.  On the terminal it goes to the debug log of the
// terminal folder; tests keep it in memory.  Secrets never go here: the
// password is a SecretText, which cannot be formatted.
#pragma once

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace client::core {

class Trace {
 public:
  virtual ~Trace() = default;
  virtual void Line(std::string_view text) = 0;

  // printf-style; the result is one trace line.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class MemoryTrace final : public Trace {
 public:
  void Line(std::string_view text) override;
  std::vector<std::string> lines() const;
  std::string Joined() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FileTrace final : public Trace {
 public:
  explicit FileTrace(std::filesystem::path file);
  void Line(std::string_view text) override;

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

}  // namespace client::core
