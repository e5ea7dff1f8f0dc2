/*
 * Keeps a JSON document on disk that says what this program added to the machine. Each record or
 * forget call loads the whole document, changes one entry and saves the whole again; the queries
 * load it afresh, so no copy is held in memory between calls. Models, workspaces and files sit in
 * tables keyed by tag or path, while the model server has a single top-level entry. Ownership
 * rests on boolean flags inside an entry, not on the entry being present.
 */
#include "runtime/receipt.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace quorvane::runtime::receipt {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The literal "+00:00" is right only because gmtime_r gives UTC; a local time here would be
// stamped wrongly.
std::string now_text(const Writing& writing) {
  if (writing.now) return writing.now();
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The receipt is private: another user must not learn which models or paths this account set up.
void save(const Json& data, const Writing& writing) noexcept {
  try {
    const fs::path path = receipt_path();
    const fs::path dir = path.parent_path();
    // Missing ancestors get default permissions; only the receipt's own directory is created with
    // 0700. One that already exists is accepted and keeps its mode.
    if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    // Non-ASCII characters are written as escapes. A string that is not valid UTF-8 makes dump
    // throw, which ends this save before the old receipt is touched.
    const std::string text = data.dump(2, ' ', true) + "\n";
    // The mode is set on the temporary, before the rename, so the receipt never appears under its
    // final name with wider permissions. A failed chmod throws and leaves the old receipt in
    // place.
    util::atomic_write(path, text, {.suffix = "tmp", .before_rename = [&](const std::string& tmp) {
                                      if (::chmod(tmp.c_str(), 0600) != 0)
                                        throw std::system_error(errno, std::generic_category());
                                      if (writing.before_rename) writing.before_rename(tmp);
                                    }});
  } catch (...) {
    // Best effort by design: a lost record only means the uninstaller claims less.
  }
}

// The member `key` of `doc` when it is an object, else null.
const Json* object_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_object() ? &*it : nullptr;
}

// The member `key` of `doc` as an object, added at the end (or replacing a value of another type) when
// needed.
Json& object_slot(Json& doc, const std::string& key) {
  // An existing key keeps its position and a new one goes to the end; owned_models relies on this
  // for its order. A value of another type, such as "models": 5, becomes an empty object.
  Json& slot = doc[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

// Only a JSON true counts: 1, "true", a missing key or a null `entry` all read as false, so a
// damaged entry claims nothing.
bool flag(const Json* entry, const char* key) {
  if (!entry) return false;
  auto it = entry->find(key);
  return it != entry->end() && it->is_boolean() && it->get<bool>();
}

bool owned_entry(const Json* entry) {
  return flag(entry, "created_by_quorvane") || flag(entry, "pulled_by_quorvane");
}

void forget_member(const char* table, const std::string& key, const Writing& writing) {
  Json doc = load();
  auto it = doc.find(table);
  // With nothing to forget the file is not rewritten, and a missing receipt is not created.
  if (it == doc.end() || !it->is_object() || !it->contains(key)) return;
  it->erase(key);
  save(doc, writing);
}

// Works on the text alone: "/w/./a/../b" becomes "/w/b", but links are not resolved and a relative
// path stays relative. Forgetting must therefore use a path that normalises to the same text as
// the one recorded.
std::string path_key(const fs::path& p) { return p.lexically_normal().string(); }

}  // namespace

fs::path receipt_path() {
  fs::path base;
  auto state = util::env_get("XDG_STATE_HOME");
  if (state && !state->empty()) {
    base = *state;
  } else {
    base = fs::path(util::env_get("HOME").value_or("")) / ".local" / "state";
  }
  return base / "quorvane" / "installed.json";
}

Json load() {
  try {
    const std::string bytes = util::read_bytes(receipt_path());
    if (!util::is_valid_utf8(bytes)) return Json::object();
    // Parsing without exceptions yields a discarded value for bad JSON. A record call made after
    // that starts from an empty object, and its save replaces the broken file.
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Json::object();
    return doc;
  } catch (...) {
    return Json::object();
  }
}

void record_ollama_install(const OllamaInstall& installed, const Writing& writing) {
  Json doc = load();
  // Built from scratch rather than through object_slot, so that an executable path from an earlier
  // installation cannot survive into a record that has none.
  Json entry = Json::object();
  entry["installed_by_quorvane"] = true;
  entry["at"] = now_text(writing);
  entry["command"] = installed.command;
  if (installed.executable) entry["executable"] = *installed.executable;
  entry["user_existed"] = installed.user_existed;
  entry["group_existed"] = installed.group_existed;
  entry["unit_existed"] = installed.unit_existed;
  doc["ollama"] = std::move(entry);
  save(doc, writing);
}

void record_model(const std::string& tag, const ModelRecord& how, const Writing& writing) {
  Json doc = load();
  Json& entry = object_slot(object_slot(doc, "models"), tag);
  entry["at"] = now_text(writing);
  // Flags are only ever set here, never cleared. A tag first pulled and later rebuilt from a base
  // carries both flags, and a refresh with neither marker keeps its ownership.
  if (how.created_from && !how.created_from->empty()) {
    entry["created_by_quorvane"] = true;
    entry["base"] = *how.created_from;
  }
  if (how.pulled) entry["pulled_by_quorvane"] = true;
  save(doc, writing);
}

void record_workspace(const fs::path& dir, const Writing& writing) {
  Json doc = load();
  Json& entry = object_slot(object_slot(doc, "workspaces"), path_key(dir));
  entry["at"] = now_text(writing);
  entry["created_by_quorvane"] = true;
  save(doc, writing);
}

void record_file(const fs::path& file, const std::string& sha256, const Writing& writing) {
  Json doc = load();
  Json& entry = object_slot(object_slot(doc, "files"), path_key(file));
  entry["at"] = now_text(writing);
  entry["created_by_quorvane"] = true;
  // Recording the same file again replaces the digest, so the entry describes the latest recorded
  // write.
  entry["sha256"] = sha256;
  save(doc, writing);
}

bool owns_model(const std::string& tag) {
  const Json doc = load();
  const Json* models = object_member(doc, "models");
  return models && owned_entry(object_member(*models, tag.c_str()));
}

// If base "b" was pulled first and "t" then built from it, the result is "t", "b". A tag with both
// flags is listed once, among the built ones.
std::vector<std::string> owned_models() {
  const Json doc = load();
  std::vector<std::string> built, pulled;
  if (const Json* models = object_member(doc, "models")) {
    for (auto it = models->begin(); it != models->end(); ++it) {
      const Json* entry = it->is_object() ? &*it : nullptr;
      if (!owned_entry(entry)) continue;
      (flag(entry, "created_by_quorvane") ? built : pulled).push_back(it.key());
    }
  }
  built.insert(built.end(), pulled.begin(), pulled.end());
  return built;
}

bool owns_ollama() {
  const Json doc = load();
  return flag(object_member(doc, "ollama"), "installed_by_quorvane");
}

std::optional<OllamaInstall> ollama_install() {
  const Json doc = load();
  const Json* entry = object_member(doc, "ollama");
  // This check also rules out a null `entry`, which both lambdas below dereference.
  if (!flag(entry, "installed_by_quorvane")) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry->find(key);
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  OllamaInstall out;
  out.at = text("at").value_or("");
  out.command = text("command").value_or("");
  out.executable = text("executable");
  // A record without these facts predates them: claim that everything existed, so nothing shared is removed.
  auto existed = [&](const char* key) {
    auto it = entry->find(key);
    // Only an explicit false says that the installer added the user, group or unit.
    return it == entry->end() || !it->is_boolean() || it->get<bool>();
  };
  out.user_existed = existed("user_existed");
  out.group_existed = existed("group_existed");
  out.unit_existed = existed("unit_existed");
  return out;
}

std::vector<std::string> owned_workspaces() {
  const Json doc = load();
  std::vector<std::string> out;
  if (const Json* table = object_member(doc, "workspaces"))
    for (auto it = table->begin(); it != table->end(); ++it)
      if (it->is_object() && flag(&*it, "created_by_quorvane")) out.push_back(it.key());
  return out;
}

std::vector<OwnedFile> owned_files() {
  const Json doc = load();
  std::vector<OwnedFile> out;
  if (const Json* table = object_member(doc, "files")) {
    for (auto it = table->begin(); it != table->end(); ++it) {
      if (!it->is_object() || !flag(&*it, "created_by_quorvane")) continue;
      auto sha = it->find("sha256");
      // A missing or mistyped digest still lists the file, with empty text in its place, so
      // callers must expect that.
      out.push_back({it.key(), sha != it->end() && sha->is_string() ? sha->get<std::string>() : ""});
    }
  }
  return out;
}

void forget_model(const std::string& tag, const Writing& writing) { forget_member("models", tag, writing); }
void forget_workspace(const fs::path& dir, const Writing& writing) {
  forget_member("workspaces", path_key(dir), writing);
}
void forget_file(const fs::path& file, const Writing& writing) {
  forget_member("files", path_key(file), writing);
}

// The server's entry lies directly in the document and not in a table, so forget_member does not
// fit.
void forget_ollama(const Writing& writing) {
  Json doc = load();
  if (!doc.contains("ollama")) return;
  doc.erase("ollama");
  save(doc, writing);
}

void forget() {
  std::error_code ec;
  // The error code overload keeps a missing file or a refused removal from throwing; the caller is
  // not told of either.
  fs::remove(receipt_path(), ec);
}

}  // namespace quorvane::runtime::receipt
