/*
 * Gets a local model ready to use and can install or remove the server behind it.
 * ensure_local_model is the main path: it probes the server, installs it if allowed, then either
 * pulls the tag or pulls its base and builds the tag from a bundled recipe. Successful installs,
 * pulls and builds are recorded as receipts, and uninstall_ollama works from such a record to
 * spare what was there before. Outside actions go through hooks in Machine, with the real
 * implementation used when a hook is unset. Failures are mostly reported through the emit callback
 * and a return value.
 */
#include "runtime/provision.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <thread>

#include "runtime/llm.hpp"
#include "runtime/models/modelfiles.hpp"
#include "runtime/sandbox.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/file_read.hpp"
#include "util/interrupt.hpp"
#include "util/proc.hpp"
#include "util/regex.hpp"
#include "util/shell.hpp"

namespace quorvane::runtime::provision {

namespace fs = std::filesystem;

namespace {

// The line anchor matters: the recipe header also mentions "the FROM line", but behind a "#", so
// it does not match. "FROM qwen2.5-coder:7b" gives group 1 as "qwen2.5-coder:7b".
const util::Regex& from_line() {
  static const util::Regex re(R"((?im)^\s*FROM\s+(\S+))");
  return re;
}

// "quorvane2.5-coder:7b" gives "quorvane2.5-coder"; without a colon, find returns npos and substr
// keeps the whole tag. The result points into the caller's text and must not outlive it.
std::string_view family(std::string_view tag) { return tag.substr(0, tag.find(':')); }

OllamaStatus probe(const Machine& m, const std::string& base_url, const std::string& model, double timeout) {
  if (m.probe) return m.probe(base_url, model, timeout);
  return ollama_status(base_url, model, timeout);
}

std::optional<std::string> which(const Machine& m, const std::string& name) {
  if (m.which) return m.which(name);
  return util::find_executable(name);
}

void pause_for(const Machine& m, std::chrono::milliseconds d) {
  if (m.sleeper) return m.sleeper(d);
  std::this_thread::sleep_for(d);
}

// curl limited to https, certificate checked, failing on HTTP errors; bounded, since nothing is shown while
// the script downloads.
bool curl_download(const Machine& m, const std::string& url, const std::string& dest) {
  if (m.download) return m.download(url, dest);
  try {
    RunOptions opts;
    opts.timeout_sec = 5 * 60;
    return sandbox_runner()
        .run({"curl", "--proto", "=https", "--tlsv1.2", "-fsSL", "-o", dest, url}, opts)
        .ok();
  } catch (const util::SpawnError&) {
    // A curl that cannot be started counts as a failed download, so the caller has one failure to
    // handle.
    return false;
  }
}

// Only an absent override falls back to the built-in value; one set to an empty string still
// counts as set.
std::string installer_url(const Machine& m) { return m.installer_url.value_or(std::string(INSTALLER_URL)); }
std::string installer_sha256(const Machine& m) {
  return m.installer_sha256.value_or(std::string(INSTALLER_SHA256));
}

// Quotes each argument so the printed line reads as the shell would need it. It is for display
// only; run receives the argument list itself.
std::string show(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + util::shell_quote(a);
  return out;
}

const char* const PROMPT = "  Proceed? [y/N] ";
const char* const START_HINT = "start it with `ollama serve`, then re-run `quorvane init --pull`";

// A signal handler may portably write only a few kinds of object, and this type is one of them.
volatile sig_atomic_t prompt_interrupted = 0;
extern "C" void on_prompt_sigint(int) { prompt_interrupted = 1; }

}  // namespace

// ---- recipes ----

std::string modelfile_name(std::string_view tag) { return std::string(family(tag)) + ".Modelfile"; }

std::optional<std::string> modelfile_text(std::string_view tag) {
  auto it = models::MODELFILES.find(family(tag));
  if (it == models::MODELFILES.end()) return std::nullopt;
  return it->second;
}

bool has_bundled_modelfile(std::string_view tag) { return modelfile_text(tag).has_value(); }

// Empty both for a tag without a recipe and for a recipe without a FROM line. ensure_local_model
// relies on this to choose between pulling a tag and building it.
std::optional<std::string> base_model(std::string_view tag) {
  auto text = modelfile_text(tag);
  if (!text) return std::nullopt;
  auto m = from_line().search(*text);
  if (!m) return std::nullopt;
  return std::string(m->str(1));
}

// Without a recipe no directory is made and the path stays empty, which callers must check. The
// path is set last, after the file has been written.
BundledModelfile::BundledModelfile(std::string_view tag) {
  auto text = modelfile_text(tag);
  if (!text) return;
  dir_.emplace("quorvane-modelfile-");
  fs::path p = fs::path(dir_->path()) / modelfile_name(tag);
  util::publish_new(p.string(), *text);  // on a throw the directory goes with dir_
  path_ = std::move(p);
}

BundledModelfile bundled_modelfile(std::string_view tag) { return BundledModelfile(tag); }

// The first character rule keeps a tag such as "-f" from being read as an option by the ollama
// client. Blanks and control characters are refused anywhere, while bytes above 0x7f pass after
// the first position. The casts matter because isalnum is undefined for negative char values.
bool valid_model_tag(std::string_view tag) {
  if (tag.empty() || !std::isalnum(static_cast<unsigned char>(tag.front()))) return false;
  return std::none_of(tag.begin(), tag.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// ---- status lines, commands, consent ----

void plain_emit(const std::string& msg, Tone, const std::string& hint) {
  std::cout << msg;
  if (!hint.empty()) std::cout << " \u2014 " << hint;
  std::cout << '\n';
}

bool run(const std::vector<std::string>& argv, const Machine& machine) {
  try {
    if (machine.runner) return machine.runner(argv) == 0;
    return util::run_foreground(argv) == 0;
  } catch (const util::SpawnError&) {
    return false;
  }
}

bool confirm(const std::string& question) {
  // Piped or redirected input cannot give consent, so it is a refusal before the question is even
  // printed.
  if (::isatty(STDIN_FILENO) != 1) return false;
  std::cout << question << std::flush;
  // Our own SIGINT handler without SA_RESTART, so Ctrl-C ends the blocked read instead of restarting it.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_prompt_sigint;
  sigemptyset(&sa.sa_mask);
  // Cleared before the handler goes in, or a Ctrl-C from an earlier prompt would end this one.
  prompt_interrupted = 0;
  ::sigaction(SIGINT, &sa, &old);
  std::string line;
  // A stop asked for just before the prompt is a refusal too.
  bool ended = interrupt_requested();
  // Reads single bytes straight from the descriptor, so nothing after the newline is consumed and
  // an interrupted read is visible here.
  while (!ended) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      if (line.size() < 256) line += c;  // an answer is a word; a pasted screenful is still a refusal
      continue;
    }
    // Another signal may also interrupt the read; only Ctrl-C ends the prompt.
    if (n < 0 && errno == EINTR && !prompt_interrupted) continue;
    ended = true;  // end of input, Ctrl-C or a read error
    break;
  }
  ::sigaction(SIGINT, &old, nullptr);
  // A half-typed answer is dropped here: "y" followed by end of input instead of a newline is a
  // refusal.
  if (ended) {
    std::cout << '\n' << std::flush;
    return false;
  }
  // For " Yes " first is 1 and last is 3, so three characters remain and become "yes". A blank
  // line has no first position and gives an empty answer, which means no.
  auto first = line.find_first_not_of(" \t\r\f\v");
  auto last = line.find_last_not_of(" \t\r\f\v");
  std::string answer = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

// ---- the model server ----

std::pair<std::string, bool> install_command() {
  return {"curl --proto =https --tlsv1.2 -fsSL -o ollama-install.sh " + std::string(INSTALLER_URL) +
              " && sh ollama-install.sh",
          true};
}

// Every check that can refuse comes before the script runs: address, terminal, download, digest,
// then consent. True means the server answered a probe, not merely that the installer finished.
bool install_ollama(const std::string& base_url, const InstallOptions& opts) {
  const Emit& emit = opts.emit;
  const std::string cmd = install_command().first;
  const Machine& m = opts.machine;
  const std::string url = installer_url(m);
  emit("  Ollama is missing. About to run (this needs sudo and installs a service that starts at boot):",
       Tone::plain, "");
  emit("      " + cmd, Tone::plain, "");
  const std::string failed = "  ! the Ollama installer failed \u2014 install it yourself and re-run";
  const std::string skipped = "  skipped \u2014 install it yourself, then re-run `quorvane init --pull`";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind("https://", 0) != 0) {
    emit("  ! the Ollama installer address is not https \u2014 not downloading it", Tone::warn, url);
    return false;
  }
  // Without a terminal nobody can consent, so nothing is fetched either.
  if (::isatty(STDIN_FILENO) != 1) {
    emit(skipped, Tone::warn, cmd);
    return false;
  }
  // Lives until the function returns, so the script is still on disk while sh runs it.
  util::ScopedTempDir dir("quorvane-installer-");
  const std::string script = (fs::path(dir.path()) / "install.sh").string();
  std::string body;
  bool fetched = curl_download(m, url, script);
  if (fetched) {
    try {
      body = util::read_bytes(script);
    } catch (const OSError&) {
      fetched = false;
    }
  }
  // An empty file is treated as a failed download, since running it would succeed and install
  // nothing.
  if (!fetched || body.empty()) {
    emit(failed, Tone::warn, cmd);
    return false;
  }
  // Shown before the question, so that the user can compare it before agreeing.
  const std::string digest = util::sha256_hex(body);
  emit("      installer sha256: " + digest, Tone::plain, "");
  const std::string pinned = installer_sha256(m);
  // The comparison is exact text, so an expected digest must use the same letter case as
  // sha256_hex returns.
  if (!pinned.empty() && pinned != digest) {
    emit("  ! the downloaded installer is not the expected one (sha256 " + pinned + ") \u2014 not running it",
         Tone::warn, cmd);
    return false;
  }
  if (!confirm(PROMPT)) {
    emit(skipped, Tone::warn, cmd);
    return false;
  }
  // What is there before it runs is not ours to remove later.
  receipt::OllamaInstall facts;
  facts.command = cmd;
  facts.user_existed = ::getpwnam("ollama") != nullptr;
  facts.group_existed = ::getgrnam("ollama") != nullptr;
  std::error_code ec;
  facts.unit_existed = fs::exists(fs::path(OLLAMA_UNIT), ec);
  if (!run({"sh", script}, m)) {
    emit(failed, Tone::warn, cmd);
    return false;
  }
  // Only an absolute path is recorded, because removal later deletes exactly this file.
  if (auto exe = which(m, "ollama"); exe && fs::path(*exe).is_absolute()) facts.executable = *exe;
  // Recorded before the wait, so a server that was installed but does not come up can still be
  // removed.
  receipt::record_ollama_install(facts);
  emit("  waiting for the Ollama daemon \u2026", Tone::plain, "");
  // At most 15 probes with a second after each. A slow probe adds its own time: at 2 seconds each
  // the wait nears 45 seconds. The model name is empty because only reachability is read.
  for (int i = 0; i < 15; ++i) {
    if (probe(m, base_url, "", opts.timeout).reachable) {
      emit("  \u2713 Ollama is up", Tone::ok, "");
      return true;
    }
    pause_for(m, std::chrono::seconds(1));
  }
  emit("  ! Ollama installed but its daemon isn't answering", Tone::warn, START_HINT);
  return false;
}

// The order matters. The service is stopped and disabled while its unit file exists, and systemd
// reloads after the file is gone. The user goes once the service is stopped, since userdel refuses
// an account with running processes, and the group follows because groupdel refuses a user's
// primary group.
std::vector<std::vector<std::string>> uninstall_commands(const receipt::OllamaInstall& installed) {
  std::vector<std::vector<std::string>> cmds;
  if (!installed.unit_existed) {
    cmds.push_back({"sudo", "systemctl", "stop", "ollama"});
    cmds.push_back({"sudo", "systemctl", "disable", "ollama"});
    cmds.push_back({"sudo", "rm", "-f", "--", std::string(OLLAMA_UNIT)});
    cmds.push_back({"sudo", "systemctl", "daemon-reload"});
  }
  // A program that has already gone gets no command.
  if (installed.executable && fs::path(*installed.executable).is_absolute()) {
    std::error_code ec;
    if (fs::is_regular_file(*installed.executable, ec))
      cmds.push_back({"sudo", "rm", "-f", "--", *installed.executable});
  }
  if (!installed.user_existed) cmds.push_back({"sudo", "userdel", "ollama"});
  if (!installed.group_existed) cmds.push_back({"sudo", "groupdel", "ollama"});
  return cmds;
}

bool uninstall_ollama(const receipt::OllamaInstall& installed, const UninstallOptions& opts) {
  const Emit& emit = opts.emit;
  const auto cmds = uninstall_commands(installed);
  emit("  Ollama was installed by QUORVANE. Removing it runs (needs sudo):", Tone::plain, "");
  for (const auto& c : cmds) emit("      " + show(c), Tone::plain, "");
  // A recorded program that is no longer a plain file at an absolute path is not removed on a guess.
  bool left = false;
  // A missing file at an absolute path is fine, as there is nothing left to remove. symlink_status
  // does not follow links, so a dangling link still counts as present, fails the regular file test
  // and sets left.
  if (installed.executable) {
    std::error_code ec;
    const fs::path exe(*installed.executable);
    const bool gone = exe.is_absolute() && !fs::exists(fs::symlink_status(exe, ec));
    if (!gone && (!exe.is_absolute() || !fs::is_regular_file(exe, ec))) {
      emit("  ! not removing " + *installed.executable + ": not a regular file at an absolute path",
           Tone::warn, "");
      left = true;
    }
  }
  emit(
      "      (the model store is left in place \u2014 delete /usr/share/ollama yourself to reclaim the disk)",
      Tone::plain, "");
  // The plan has been shown by now; without execution the result is false because nothing was
  // removed.
  if (opts.execute == Execute::no) return false;
  if (!confirm(PROMPT)) {
    emit("  skipped \u2014 Ollama left installed", Tone::warn, "");
    return false;
  }
  bool all = true;
  // run stands before && so that the remaining commands are still tried after one fails.
  for (const auto& c : cmds) all = run(c, opts.machine) && all;
  return all && !left;
}

// ---- ensuring the local model ----

Provisioned ensure_local_model(const std::string& base_url, const std::string& tag,
                               const EnsureOptions& opts) {
  // The result holds the tag to configure, whether the server lists it, and whether this call
  // built it. The tag may be the base instead of the one asked for, so callers must use the
  // returned one.
  const Emit& emit = opts.emit;
  const Machine& m = opts.machine;
  const std::string& t = tag;
  if (!valid_model_tag(t)) {
    emit("  ! '" + t + "' is not a model tag \u2014 nothing run", Tone::warn,
         "a tag starts with a letter or digit and holds no blank");
    return {t, false, false};
  }
  auto st = probe(m, base_url, t, opts.timeout);
  const std::optional<std::string> b = base_model(t);
  // For "quorvane2.5-coder:7b" this names "qwen2.5-coder:7b"; a tag without a recipe falls back to
  // itself.
  const Provisioned fallback{b.value_or(t), false, false};
  const bool have_client = which(m, "ollama").has_value();

  if (!st.reachable) {
    // A client without an answering server means a stopped daemon, so the installer is not
    // offered.
    if (have_client) {
      emit("  ! Ollama is installed but its daemon isn't answering", Tone::warn, START_HINT);
      return fallback;
    }
    bool up = opts.install == InstallServer::yes &&
              install_ollama(base_url, {.emit = emit, .timeout = opts.timeout, .machine = m});
    if (!up) {
      emit("  ! Ollama not detected \u2014 needed for --model local", Tone::warn, "");
      emit("      install:   " + install_command().first, Tone::plain, "");
      emit("      re-run:    quorvane init --pull   (add --install-ollama to do both)", Tone::plain, "");
      emit("      or skip:   quorvane optimize <file> --offline   (no model needed)", Tone::plain, "");
      return fallback;
    }
    // The first status predates the installation, so both of its answers must be asked again.
    st = probe(m, base_url, t, opts.timeout);
    if (!st.reachable) return fallback;
  }
  if (st.has_model) {
    emit("  \u2713 local model ready: " + t, Tone::ok, "");
    return {t, true, false};
  }
  // The client pulls into its own default server, which need not be the one configured: ask that one.
  auto unlisted = [&](const std::string& what) {
    emit("  ! '" + what + "' is on the ollama client's server but not listed at " + base_url, Tone::warn,
         "point the client at it with OLLAMA_HOST, or configure the client's server");
  };
  // Looked up again because the installation above may have added the client.
  const bool client_after_install = have_client || which(m, "ollama").has_value();

  // Without a recipe there is nothing to build, so the tag is pulled under its own name.
  if (!b) {
    emit("  ! model '" + t + "' not pulled", Tone::warn, "run: ollama pull " + t);
    if (opts.pull == Pull::no) return {t, false, false};
    if (!client_after_install) {
      emit("  (ollama CLI not on PATH \u2014 pull it yourself, or use --model frontier)", Tone::plain, "");
      return {t, false, false};
    }
    emit("  pulling " + t + " \u2026 (this can take a while)", Tone::plain, "");
    if (!run({"ollama", "pull", t}, m)) {
      emit("  ! pull failed for '" + t + "'", Tone::warn, "");
      return {t, false, false};
    }
    // Recorded before the check below, so a model that landed on another server is still accounted
    // for.
    receipt::record_model(t, {.pulled = true});
    if (!probe(m, base_url, t, opts.timeout).has_model) {
      unlisted(t);
      return {t, false, false};
    }
    emit("  \u2713 local model ready: " + t, Tone::ok, "");
    return {t, true, false};
  }

  // Both pulling and building need the client, so the most that can be offered is a base the
  // server already lists.
  if (!client_after_install) {
    emit("  ! ollama CLI not on PATH \u2014 can't build " + t, Tone::warn,
         "using the base model '" + *b + "' instead");
    return {*b, probe(m, base_url, *b, opts.timeout).has_model, false};
  }
  bool base_ready = probe(m, base_url, *b, opts.timeout).has_model;
  if (!base_ready) {
    if (opts.pull == Pull::no) {
      emit("  ! base model '" + *b + "' not pulled \u2014 " + t + " not built yet", Tone::warn,
           "run: quorvane init --pull   (downloads the base once, ~4GB)");
      return {*b, false, false};
    }
    emit("  pulling " + *b + " \u2026 (this can take a while)", Tone::plain, "");
    if (!run({"ollama", "pull", *b}, m)) {
      emit("  ! pull failed for '" + *b + "' \u2014 leaving the base tag configured", Tone::warn, "");
      return {*b, false, false};
    }
    receipt::record_model(*b, {.pulled = true});
    // Does not stop the build when false; it only tells whether the base is usable if the build
    // fails.
    base_ready = probe(m, base_url, *b, opts.timeout).has_model;
  }
  emit("  building " + t + " from " + *b + " \u2026 (re-tag, no extra download)", Tone::plain, "");
  bool built = false;
  {
    // The inner block removes the temporary recipe as soon as the client has finished, before any
    // result is reported.
    auto recipe = bundled_modelfile(t);
    if (recipe.path()) built = run({"ollama", "create", t, "-f", recipe.path()->string()}, m);
  }
  if (!built) {
    emit("  ! `ollama create " + t + "` failed \u2014 falling back to '" + *b + "'", Tone::warn, "");
    return {*b, base_ready, false};
  }
  receipt::record_model(t, {.created_from = *b});
  if (!probe(m, base_url, t, opts.timeout).has_model) {
    // The build did succeed, so the third value stays true although the configured server does not
    // list the tag.
    unlisted(t);
    return {t, false, true};
  }
  emit("  \u2713 local model ready: " + t + "  (from " + *b + ")", Tone::ok, "");
  return {t, true, true};
}

}  // namespace quorvane::runtime::provision
