#include "adapters/language/cpp/build/archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "adapters/language/cpp/build/archive_internal.hpp"
#include "adapters/language/cpp/build/cache_dirs.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/dep_cache.hpp"
#include "adapters/language/cpp/build/link_inputs.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "runtime/sandbox.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/unique_fd.hpp"

namespace quorvane::adapters::cpp::build {

namespace fs = std::filesystem;

namespace {

constexpr int TIMEOUT_SEC = 120;

// Absolute, links resolved, "." and ".." removed; parts that do not exist kept as written.
std::string canonical_text(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : canon.string();
}

// An exclusive lock on a file of the cache, held until destruction; waits for the holder. A lock that cannot
// be taken (the folder unwritable) leaves the caller to build unguarded, as the cache is shared without one.
class KeyLock {
 public:
  explicit KeyLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }

 private:
  util::UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

namespace detail {

std::vector<std::string> obj_flags(const std::vector<std::string>& tu_flags) {
  std::vector<std::string> out = tu_flags;
  bool has_std =
      std::any_of(out.begin(), out.end(), [](const std::string& f) { return f.rfind("-std=", 0) == 0; });
  if (!has_std) out.push_back("-std=c++20");
  out.push_back("-O2");
  return out;
}

std::optional<std::string> atomic_store(const std::string& tmp, const std::string& final) {
  if (!util::exists(tmp)) return std::nullopt;
  try {
    util::publish_rename(tmp, final);
  } catch (const OSError&) {
    return std::nullopt;
  }
  return final;
}

std::optional<std::string> compile_object(const runtime::ProcessRunner& runner,
                                          const std::string& source_path,
                                          const std::vector<std::string>& flags) {
  std::string bytes;
  try {
    bytes = util::read_bytes(source_path);
  } catch (const OSError&) {
    return std::nullopt;
  }
  const std::string cxx = default_cxx();
  std::string text = bytes;
  text += '\0';
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i != 0) text += '\0';
    text += flags[i];
  }
  text += '\0';
  text += build::compiler_identity(runner, cxx);
  std::string key = util::sha1_hex(text);

  const std::string dir = build::cache_dir("quorvane-obj");
  build::DepCache cache(dir, ".o", [&runner, &cxx] { return build::builtin_include_dirs(runner, cxx); });
  if (auto hit = cache.lookup(key)) return hit;
  // One builder per key across threads and processes: the others wait here and then find its entry.
  KeyLock held(dir + "/" + key + ".lock");
  if (auto hit = cache.lookup(key)) return hit;

  std::string tmp = cache.tmp_path(key);
  std::string depfile = tmp + ".d";
  ::unlink(tmp.c_str());  // a leftover of a dead process with our pid and tid
  ::unlink(depfile.c_str());
  std::vector<std::string> cmd = {cxx};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  // -MD: headers of project -isystem directories are recorded too.
  cmd.insert(cmd.end(), {"-MD", "-MF", depfile, "-c", source_path, "-o", tmp});
  auto start = fs::file_time_type::clock::now();
  auto r = runner.run(cmd, build::timed(TIMEOUT_SEC));
  std::optional<std::string> stored;
  if (r.ok() && util::exists(tmp)) stored = cache.store(key, tmp, depfile, start, build::Publish::move);
  ::unlink(tmp.c_str());
  ::unlink(depfile.c_str());
  return stored;
}

}  // namespace detail

std::optional<std::string> project_archive(const runtime::ProcessRunner& runner,
                                           const std::vector<compile_db::TU>& tus,
                                           const std::string& target_file) {
  const std::string target = canonical_text(target_file);
  std::vector<std::string> members;
  for (const auto& tu : tus) {
    if (canonical_text(tu.file) == target) continue;
    if (auto obj = detail::compile_object(runner, tu.file, detail::obj_flags(tu.flags)))
      members.push_back(*obj);
  }
  if (members.empty()) return std::nullopt;
  std::sort(members.begin(), members.end());
  std::string joined;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) joined += '\0';
    joined += members[i];
  }
  std::string archive = build::cache_dir("quorvane-archive") + "/" + util::sha1_hex(joined) + ".a";
  if (util::exists(archive)) return archive;

  std::string tmp = util::unique_tmp(archive);
  ::unlink(tmp.c_str());  // ar adds to an existing archive: start from nothing
  // Thin: the archive names the shared objects instead of copying them, so the cache grows with the project.
  std::vector<std::string> cmd = {"ar", "--thin", "rcs", tmp};
  cmd.insert(cmd.end(), members.begin(), members.end());
  auto r = runner.run(cmd, build::timed(TIMEOUT_SEC));
  if (!r.ok()) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return detail::atomic_store(tmp, archive);
}

std::string deferred_project_archive(std::shared_ptr<const runtime::ProcessRunner> runner,
                                     std::shared_ptr<const std::vector<compile_db::TU>> tus,
                                     std::string target_file) {
  return defer_link_input(
      [runner = std::move(runner), tus = std::move(tus), target = std::move(target_file)] {
        return project_archive(*runner, *tus, target);
      });
}

}  // namespace quorvane::adapters::cpp::build
