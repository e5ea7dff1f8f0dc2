// The client of the hosted optimization service: one file out, verdicts back, the returned file written over
// the local one only when the service accepted a well-verified change and the file is unchanged meanwhile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/ports.hpp"
#include "engine/records.hpp"
#include "util/json_text.hpp"

namespace quorvane::surfaces::hosted {

// Stands in for the transform of a hosted verdict, so that renderers show it by name like any other. It
// rewrites nothing.
class HostedTransform : public engine::Transform {
 public:
  explicit HostedTransform(std::string function)
      : engine::Transform(std::string("hosted")), function_(std::move(function)) {}
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string&) const override {
    return std::nullopt;
  }
  std::string type_name() const override { return "HostedTransform"; }
  // The function the service reported.
  std::optional<std::string> target_func() const override { return function_; }

 private:
  std::string function_;
};

// Whether to write the returned file back, and whether a first write keeps "<file>.bak".
enum class Apply { no, yes };
enum class Backup { no, yes };

// Lowest rung of an accepted row whose file is written back: sanitizers clean.
inline constexpr int MIN_WRITE_BACK_RUNG = 3;
// Bytes of a reply read at most; a longer one fails the call.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{64} << 20;

struct RunOptions {
  Apply apply = Apply::no;
  Backup backup = Backup::no;
  util::Json options = util::Json::object();  // sent as the body's "options", members in this order
  int timeout_sec = 300;                      // connecting, each wait for more of the reply, the whole call
};

// Sends the file at `path` to the service at `url` with `token` and returns one verdict per result row. Every
// failure the user is meant to see is a ValueError; errors reading or writing the source pass through.
std::vector<engine::Verdict> run(const std::string& path, const std::string& url, const std::string& token,
                                 const RunOptions& opts = {});

// The verdict of one result row; `label` becomes the candidate's rationale.
engine::Verdict to_verdict(const util::Json& row, const std::string& label = "hosted");

// The detail of an error reply: the body's "error" text, or the status code.
std::string detail(long status, const std::string& body);

}  // namespace quorvane::surfaces::hosted
