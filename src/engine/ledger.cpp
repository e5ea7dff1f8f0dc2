#include "engine/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "engine/ledger_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"

namespace quorvane::engine {

using util::Json;

namespace detail {

std::string transform_name(const std::optional<Candidate>& candidate) {
  if (!candidate || !candidate->transform) return "";
  std::optional<std::string> name = candidate->transform->name();
  return name ? *name : candidate->transform->type_name();
}

Json ledger_row(const Episode& ep) {
  const Target* t = ep.evidence.target.get();
  Json row = Json::object();
  row["language"] = t ? t->language : "";
  row["symbol"] = t ? t->symbol : "";
  row["transform"] = transform_name(ep.candidate);
  row["accepted"] = ep.verdict.accepted;
  row["reason"] = ep.verdict.reason;
  if (ep.verdict.correctness)
    row["rung"] = ep.verdict.correctness->rung;
  else
    row["rung"] = nullptr;
  if (ep.verdict.correctness) {
    const Witness& w = ep.verdict.correctness->witness;
    if (!w.build_ok && !w.build_error.empty()) row["build_error"] = w.build_error;
  }
  if (!ep.verdict.detail.empty()) row["detail"] = ep.verdict.detail;
  return row;
}

}  // namespace detail

JsonlLedger::JsonlLedger(std::filesystem::path path) : path_(std::move(path)) {}

void JsonlLedger::check_appendable() const {
  const std::string name = path_.string();
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  int err = errno;
  if (err == ENOENT) {  // made on the first row: its directory must let us create it
    std::string dir = path_.parent_path().string();
    if (dir.empty()) dir = ".";
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return;
    err = errno;
  }
  throw OSError("cannot open " + name + " for appending: " + std::strerror(err), err);
}

void JsonlLedger::set_warning_sink(WarningSink sink) {
  std::lock_guard<std::mutex> g(lock_);
  warn_ = std::move(sink);
}

void JsonlLedger::record(const Episode& ep) {
  const std::string line = util::json_line(detail::ledger_row(ep)) + "\n";
  std::lock_guard<std::mutex> g(lock_);
  util::append_line(path_, line);
}

void JsonlLedger::skipped_lines(std::size_t count) {
  WarningSink sink;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Once per ledger: every hot function reads the priors again.
    if (warned_ || !warn_) return;
    warned_ = true;
    sink = warn_;
  }
  std::error_code ec;
  std::filesystem::path where = std::filesystem::absolute(path_, ec);
  if (ec) where = path_;
  sink("skipped " + std::to_string(count) + " malformed line" + (count == 1 ? "" : "s") + " of the ledger " +
       where.string());
}

namespace {

constexpr const char* ROW_MEMBERS[] = {"language", "symbol", "transform", "accepted", "reason", "rung"};

// Each member a row may hold has the type that record() gives it; a member may be absent or null. A row
// without any member that record() writes ({}, or only members of another writer) is no decision.
bool ledger_row_well_typed(const Json& row) {
  if (std::none_of(std::begin(ROW_MEMBERS), std::end(ROW_MEMBERS),
                   [&](const char* m) { return row.contains(m); }))
    return false;
  for (const auto& [key, value] : row.items()) {
    if (value.is_null()) continue;
    if (key == "accepted") {
      if (!value.is_boolean()) return false;
    } else if (key == "rung") {
      if (!value.is_number_integer()) return false;
    } else if (key == "language" || key == "symbol" || key == "transform" || key == "reason" ||
               key == "build_error") {
      if (!value.is_string()) return false;
    }
  }
  return true;
}

}  // namespace

Priors JsonlLedger::read_all() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(lock_);
    try {
      text = util::read_bytes(path_);
    } catch (const OSError& e) {
      if (e.errno_value() != ENOENT && e.errno_value() != ENOTDIR) throw;
    }
  }

  Priors priors;
  std::size_t skipped = 0;
  for (const std::string& line : util::split_lines(util::universal_newlines(text))) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // a blank line holds no row
    Json row;
    try {
      row = util::parse_json(
          line);  // a line that is not UTF-8, or nested too deep, is as malformed as a cut one
    } catch (const ValueError&) {
      ++skipped;
      continue;
    }
    // Rows are objects whose members have the types record() writes; anything else ({"accepted": "no"})
    // is as malformed as a cut line, and must not count as a decision.
    if (!row.is_object() || !ledger_row_well_typed(row)) {
      ++skipped;
      continue;
    }
    auto t = row.find("transform");
    std::string name = t != row.end() && t->is_string() ? t->get<std::string>() : std::string();
    auto a = row.find("accepted");
    bool accepted = a != row.end() && a->is_boolean() && a->get<bool>();
    auto why = row.find("reason");
    if (!accepted && why != row.end() && why->is_string() && why->get<std::string>().starts_with("skipped"))
      priors.skipped_transforms.push_back(name);
    (accepted ? priors.accepted_transforms : priors.rejected_transforms).push_back(std::move(name));
  }
  if (skipped > 0) skipped_lines(skipped);
  return priors;
}

}  // namespace quorvane::engine
