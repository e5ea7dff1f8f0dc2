// The one error hierarchy of the system. type_name() gives the kind word printed as "Type: message".
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace quorvane {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "Error"; }
};

// A request that cannot be honoured: a bad option, a text that is not UTF-8, a transform that cannot rewrite.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "ValueError"; }
};

// A failing operating-system call; errno_value is 0 when none applies.
class OSError : public Error {
 public:
  explicit OSError(const std::string& message, int errno_value = 0) : Error(message), errno_(errno_value) {}
  int errno_value() const noexcept { return errno_; }
  const char* type_name() const noexcept override { return "OSError"; }

 private:
  int errno_;
};

// A configuration file that is not valid TOML.
class TomlParseError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type_name() const noexcept override { return "TOMLDecodeError"; }
};

// A text that is not valid JSON.
class JsonParseError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type_name() const noexcept override { return "JSONDecodeError"; }
};

// An operation that this build or this machine does not offer.
class NotImplementedError : public Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "NotImplementedError"; }
};

// A source write that cannot be completed safely; carries the error that caused it, if any.
class ApplyError : public Error {
 public:
  explicit ApplyError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const noexcept { return cause_; }
  const char* type_name() const noexcept override { return "ApplyError"; }

 private:
  std::exception_ptr cause_;
};

// Raised from waits once SIGINT has been seen, so that callers unwind and roll back. Deliberately not a
// std::exception: the handlers that absorb ordinary failures (catch std::exception) must never absorb a stop.
class Interrupted {
 public:
  const char* what() const noexcept { return "interrupted"; }
  const char* type_name() const noexcept { return "KeyboardInterrupt"; }
};

// The kind word of any exception: ours by type_name(), others by their broad family.
const char* type_name_of(const std::exception& e) noexcept;

// "Type: message", as error rows and daemon replies print it.
std::string describe(const std::exception& e);

// Throws OSError for the current errno, naming what failed.
[[noreturn]] void throw_errno(const std::string& what);
}  // namespace quorvane
