// The precompiled heads kept in this process: built once per head and arguments, shared by the parses
// that load them.
#include <clang-c/Index.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <mutex>

#include "adapters/language/cpp/analysis/parse_internal.hpp"
#include "adapters/language/cpp/build/head_pch.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

namespace {

// Options whose value is the next argument.
bool takes_value(std::string_view a) {
  return a == "-D" || a == "-U" || a == "-I" || a == "-isystem" || a == "-iquote" || a == "-idirafter";
}

// The kinds a program's build shares a head with, and the search paths: the header is made in this process
// with the very arguments of the parses that load it.
bool parse_flag_allowed(std::string_view a) {
  for (std::string_view p : {"-I", "-isystem", "-iquote", "-idirafter"})
    if (a.starts_with(p)) return true;
  return build::head_flag_kind(a);
}

// One kept head: its key and the header's path once built (none: the head does not precompile).
struct Kept {
  std::string key;
  std::shared_future<std::optional<std::string>> pch;
};

class HeadStore {
 public:
  std::optional<std::string> get(const std::string& head, const std::vector<std::string>& args) {
    util::Sha256 h;
    h.update(head);
    for (const std::string& a : args) h.update(std::string_view("\0", 1)).update(a);
    const std::string key = h.hex();
    std::promise<std::optional<std::string>> mine;
    std::shared_future<std::optional<std::string>> theirs;
    {
      std::lock_guard lk(mu_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->key != key) continue;
        if (ready(it->pch) && it->pch.get() && !util::exists(*it->pch.get())) {
          kept_.erase(it);  // its file went (the folder removed under it): made again below
          break;
        }
        kept_.splice(kept_.begin(), kept_, it);
        theirs = kept_.front().pch;
        break;
      }
      if (!theirs.valid()) {
        kept_.push_front({key, mine.get_future().share()});
        trim();
      }
    }
    if (theirs.valid()) return theirs.get();  // made, or being made by another parse
    std::optional<std::string> built;
    try {
      built = build(key, head, args);
    } catch (const std::exception&) {
      built.reset();  // no folder or no space for it: parses read the headers as before
    }
    mine.set_value(built);
    return built;
  }

  void drop(const std::string& pch) {
    std::lock_guard lk(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!ready(it->pch) || it->pch.get() != pch) continue;
      remove_files(pch);
      kept_.erase(it);
      return;
    }
  }

 private:
  static void remove_files(const std::string& pch) {
    std::remove(pch.c_str());
    std::remove((pch.substr(0, pch.size() - 4) + ".hpp").c_str());
  }

  static bool ready(const std::shared_future<std::optional<std::string>>& f) {
    using namespace std::chrono_literals;
    return f.wait_for(0s) == std::future_status::ready;
  }

  // Drops the least recently used heads beyond the limit. A parse that already holds a dropped header's
  // path and opens it after this finds it gone, and parses without it.
  void trim() {
    while (kept_.size() > HEADS_KEPT) {
      Kept& last = kept_.back();
      if (ready(last.pch) && last.pch.get()) remove_files(*last.pch.get());
      kept_.pop_back();
    }
  }

  // The process's folder for the headers, made again when it went (a test's TMPDIR removed under it).
  std::string folder() {
    std::lock_guard lk(folder_mu_);
    if (folder_ == nullptr || !util::exists(folder_->path()))
      folder_ = std::make_unique<util::ScopedTempDir>("quorvane-heads-");
    return folder_->path();
  }

  std::optional<std::string> build(const std::string& key, const std::string& head,
                                   const std::vector<std::string>& args) {
    const std::string base = folder() + "/" + key;
    util::overwrite_file(base + ".hpp", head);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back("-x");
    argv.push_back("c++-header");
    std::unique_ptr<void, void (*)(CXIndex)> index(clang_createIndex(0, 0), clang_disposeIndex);
    if (index == nullptr) return std::nullopt;
    CXTranslationUnit raw = nullptr;
    // The preprocessor's record goes into the header too: the macros of these headers stay readable
    // through their definitions in the units that load it.
    const CXErrorCode code = clang_parseTranslationUnit2(
        index.get(), (base + ".hpp").c_str(), argv.data(), static_cast<int>(argv.size()), nullptr, 0,
        CXTranslationUnit_ForSerialization | CXTranslationUnit_DetailedPreprocessingRecord, &raw);
    std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> unit(raw,
                                                                             clang_disposeTranslationUnit);
    if (code != CXError_Success || unit == nullptr) return std::nullopt;
    // A header that warns or fails is not kept: its diagnostics would not be reported again where it loads.
    if (clang_getNumDiagnostics(unit.get()) != 0) return std::nullopt;
    const std::string pch = base + ".pch";
    const std::string part = util::unique_tmp(pch);
    if (clang_saveTranslationUnit(unit.get(), part.c_str(), clang_defaultSaveOptions(unit.get())) !=
        CXSaveError_None) {
      std::remove(part.c_str());
      return std::nullopt;
    }
    if (std::rename(part.c_str(), pch.c_str()) != 0) {
      std::remove(part.c_str());
      return std::nullopt;
    }
    return pch;
  }

  std::mutex mu_;
  std::list<Kept> kept_;  // most recently used first
  std::mutex folder_mu_;
  std::unique_ptr<util::ScopedTempDir> folder_;
};

HeadStore& store() {
  static HeadStore s;
  return s;
}

std::atomic<std::size_t> g_through_heads{0};

}  // namespace

bool head_args_allowed(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!parse_flag_allowed(args[i])) return false;
    if (takes_value(args[i])) ++i;
  }
  return true;
}

std::optional<std::string> precompiled_head(const std::string& head, const std::vector<std::string>& args) {
  return store().get(head, args);
}

void drop_precompiled_head(const std::string& pch) { store().drop(pch); }

std::size_t parses_through_heads() { return g_through_heads.load(); }
void count_parse_through_head() { ++g_through_heads; }

}  // namespace quorvane::adapters::cpp::analysis::detail
