// The program-build tests' fixture: a fake toolchain that writes the outputs it is asked for and records
// every command (the runner the builds are handed), in a private TMPDIR with a PATH of its own and the
// build's memos reset.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "runtime/sandbox.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"

namespace quorvane::adapters::cpp::build::compile_fixture {

using Words = std::vector<std::string>;

inline std::string read(const std::string& p) { return util::read_bytes(p); }

inline std::string value_after(const Words& cmd, const std::string& opt) {
  for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
    if (cmd[i] == opt) return cmd[i + 1];
  return "";
}

// A compiler that "builds" by writing its -o and -MF outputs; records every command.
struct FakeToolchain {
  std::mutex mu;
  std::vector<Words> calls;
  std::set<std::string> linkers_ok = {"mold"};
  std::vector<std::string> headers;  // listed in every depfile after the source
  // A scripted answer, or none for the default.
  std::function<std::optional<runtime::RunResult>(const Words&)> hook;

  std::vector<runtime::RunOptions> options;  // of each call, in order

  runtime::RunResult operator()(const Words& cmd, const runtime::RunOptions& o) {
    {
      std::lock_guard lock(mu);
      calls.push_back(cmd);
      options.push_back(o);
    }
    if (hook)
      if (auto r = hook(cmd)) return *r;
    if (cmd.size() == 2 && cmd[1] == "--version") return {"fake clang version 1\n", "", 0, false};
    if (cmd.size() == 5 && cmd[1].rfind("-fuse-ld=", 0) == 0)
      return {"", "", linkers_ok.count(cmd[1].substr(9)) ? 0 : 1, false};
    std::string out = value_after(cmd, "-o");
    std::string dep = value_after(cmd, "-MF");
    if (!out.empty()) testutil::write_file(out, "binary of " + out);
    if (!dep.empty()) {
      std::string text = out + ": src.cpp";
      for (const auto& h : headers) text += " \\\n  " + h;
      testutil::write_file(dep, text + "\n");
    }
    return {"", "link warning", 0, false};
  }

  std::vector<Words> take() {
    std::lock_guard lock(mu);
    auto out = calls;
    calls.clear();
    options.clear();
    return out;
  }
};

// A private TMPDIR (so the caches start empty), a PATH with or without a "ccache", reset memos and the fake.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ + "/bin");
    std::filesystem::create_directories(tmp_ + "/work");
    std::filesystem::create_directories(tmp_ + "/tmp");
    tmpdir_.emplace("TMPDIR", (tmp_ + "/tmp").c_str());
    path_.emplace("PATH", (tmp_ + "/bin").c_str());
    reset();
  }
  void TearDown() override {
    path_.reset();
    tmpdir_.reset();
    reset();
  }
  static void reset() {
    testing::reset_ccache();
    testing::reset_fast_linker();
    testing::reset_compiler_identity();
  }
  void with_ccache() {
    std::string p = tmp_ + "/bin/ccache";
    testutil::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    testing::reset_ccache();
  }
  std::string work(const std::string& name) const { return tmp_ + "/work/" + name; }
  std::string root() const { return tmp_ + "/tmp/quorvane-" + std::to_string(::geteuid()); }
  BuildOptions opts(Words flags = {}, Words link_inputs = {}, std::string cxx = "clang++") const {
    BuildOptions o;
    o.flags = std::move(flags);
    o.workdir = tmp_ + "/work";
    o.cxx = std::move(cxx);
    o.link_inputs = std::move(link_inputs);
    return o;
  }
  BuildRequest request(const std::string& src, const std::string& name) const {
    BuildRequest r;
    r.source_code = src;
    r.out_path = work(name);
    r.flags = {"-O2"};
    r.workdir = tmp_ + "/work";
    return r;
  }

  testutil::TempDir dir_{"qv-build-test-"};
  std::string tmp_ = dir_.str();
  std::optional<testutil::EnvGuard> tmpdir_, path_;
  FakeToolchain fake_;
  // What the builds under test run through.
  const testutil::FakeRunner runner_{
      [this](const Words& c, const runtime::RunOptions& o) { return fake_(c, o); }};
};

// The probe command for `linker`, its temporary paths checked by shape.
inline void expect_probe(const Words& cmd, const std::string& cxx, const std::string& linker) {
  ASSERT_EQ(cmd.size(), 5u);
  EXPECT_EQ(cmd[0], cxx);
  EXPECT_EQ(cmd[1], "-fuse-ld=" + linker);
  EXPECT_NE(cmd[2].find("/quorvane-ld-"), std::string::npos);
  EXPECT_EQ(util::path_name(cmd[2]), "p.cpp");
  EXPECT_EQ(cmd[3], "-o");
  EXPECT_EQ(cmd[4], util::path_parent(cmd[2]) + "/p");
}

}  // namespace quorvane::adapters::cpp::build::compile_fixture
