#include "surfaces/patches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

#include "surfaces/hosted_client.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace quorvane::surfaces::patches {

namespace {

std::string default_function_of(const engine::Transform& t) { return t.target_func().value_or(""); }

Finding finding_of(const std::string& file, const engine::Verdict& v, const FunctionOf& function_of) {
  std::string symbol, transform = "?";
  if (v.candidate && v.candidate->transform) {
    const engine::Transform& t = *v.candidate->transform;
    symbol = function_of ? function_of(t) : default_function_of(t);
    if (auto name = t.name(); name && !name->empty()) transform = *name;
  }
  double delta = v.performance ? v.performance->vector.get_or("p50_delta_pct", 0.0) : 0.0;
  int rung = v.correctness ? v.correctness->rung : 0;
  return Finding{file, symbol, transform, delta, rung, v.via, v.udiff};
}

std::string report_text(const std::vector<Finding>& found) {
  std::string out = "# QUORVANE \u2014 verified optimizations\n\n";
  if (found.empty()) return out + "No verified wins in this run.\n";
  out += std::to_string(found.size()) +
         " verified win(s), ranked by measured speedup; changes to one file keep their run order, since each "
         "builds on the one before. Apply in numeric order with `git apply -p1 <file>`.\n\n";
  out += "| # | speedup | transform | function | file | correctness |\n";
  out += "|---|--------:|-----------|----------|------|-------------|\n";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Finding& f = found[i];
    std::string basis =
        f.via == "tests" ? "project tests" : "Rung " + std::to_string(f.rung) + " (sanitizers)";
    out += fmt::format("| {} | {:+.1f}% | `{}` | `{}` | `{}` | {} |\n", i + 1, f.delta_pct, f.transform,
                       f.symbol, f.file, basis);
  }
  return out;
}

// Whether `name` has the form of a numbered patch: four digits, a dash, something, ".patch".
bool series_name(const std::string& name) {
  constexpr std::string_view SUFFIX = ".patch";
  if (name.size() < 5 + 1 + SUFFIX.size() || !name.ends_with(SUFFIX) || name[4] != '-') return false;
  return std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the numbered patches of an earlier series, so that the directory holds one series. Files of any
// other name, and directories of any name, stay.
void remove_earlier_series(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto type = entry.symlink_status().type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) continue;
    if (series_name(entry.path().filename().string())) std::filesystem::remove(entry.path());
  }
}

// Written in place of whatever stands at the name: a planted link is replaced, never followed.
void write_output(const std::filesystem::path& path, std::string_view text) {
  util::atomic_write(path, text, {.follow = util::FollowLinks::no});
}

}  // namespace

std::vector<Finding> collect(const std::vector<FileVerdicts>& rows, const FunctionOf& function_of) {
  std::vector<Finding> found;
  for (const auto& row : rows)
    for (const auto& v : row.verdicts)
      if (v.accepted && !v.udiff.empty()) found.push_back(finding_of(row.file, v, function_of));

  std::vector<std::size_t> order(found.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return found[a].delta_pct > found[b].delta_pct; });
  // order[rank] is the finding ranked there; a file's ranks go to its findings in collection (run) order.
  std::map<std::string, std::vector<std::size_t>> ranks_of, members_of;
  for (std::size_t rank = 0; rank < order.size(); ++rank) ranks_of[found[order[rank]].file].push_back(rank);
  for (std::size_t i = 0; i < found.size(); ++i) members_of[found[i].file].push_back(i);
  std::vector<Finding> ranked(found.size(), Finding{});
  for (auto& [file, ranks] : ranks_of) {
    const auto& members = members_of[file];
    for (std::size_t k = 0; k < ranks.size(); ++k) ranked[ranks[k]] = found[members[k]];
  }
  return ranked;
}

std::string patch_name(int rank, const Finding& f) {
  std::string base = util::path_name(f.file);
  std::replace(base.begin(), base.end(), '.', '_');
  return fmt::format("{:04d}-{}-{}.patch", rank, f.transform, base);
}

Emitted emit_patches(const std::vector<FileVerdicts>& rows, const std::string& out_dir,
                     const FunctionOf& function_of) {
  std::vector<Finding> found = collect(rows, function_of);
  std::filesystem::create_directories(out_dir.empty() ? "." : out_dir);
  const std::filesystem::path dir(out_dir.empty() ? "." : out_dir);
  remove_earlier_series(dir);
  for (std::size_t i = 0; i < found.size(); ++i)
    write_output(dir / patch_name(static_cast<int>(i + 1), found[i]), found[i].udiff);
  std::string report = (std::filesystem::path(out_dir) / "REPORT.md").string();
  write_output(report, report_text(found));
  return {static_cast<int>(found.size()), report};
}

Emitted emit_patches(const std::vector<engine::Verdict>& verdicts, const std::string& out_dir,
                     const std::string& single_file, const FunctionOf& function_of) {
  return emit_patches(std::vector<FileVerdicts>{{single_file, verdicts}}, out_dir, function_of);
}

}  // namespace quorvane::surfaces::patches
