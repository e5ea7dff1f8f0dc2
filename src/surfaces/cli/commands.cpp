#include "surfaces/cli/commands.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <system_error>

#include "api/tools.hpp"
#include "engine/verdict_diff.hpp"
#include "surfaces/cli/actions.hpp"
#include "surfaces/cli/commands_internal.hpp"
#include "surfaces/cli/config_build.hpp"
#include "surfaces/cli/hosted_run.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/cli/setup.hpp"
#include "surfaces/cli/targets.hpp"
#include "util/cache_root.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::surfaces::cli {

namespace {

class RealEngine final : public detail::EngineDoor {
 public:
  // Its warnings go to `err`, the stream of the command that made it.
  RealEngine(std::optional<engine::Config> cfg, std::ostream& err)
      : engine_(cfg ? std::make_unique<api::Engine>(std::move(*cfg)) : std::make_unique<api::Engine>()) {
    // A model that was never heard must not pass unnoticed behind the rule floor's verdicts: said once, with
    // what ran instead and how to ask for that alone.
    engine_->model_errors().set_sink(
        [told = std::make_shared<std::atomic<bool>>(false), &err](const runtime::ModelError& e) {
          if (told->exchange(true)) return;
          // One insertion, so that a worker's line does not split the progress line of the calling thread.
          const std::string then = e.kind == runtime::TIME_OUT
                                       ? "; the model is not asked again in this run, and only the rule "
                                         "proposer runs (pass --offline to run it alone)\n"
                                       : "; only the rule proposer ran (pass --offline to run it alone)\n";
          err << ("quorvane: warning: " + runtime::describe(e) + then) << std::flush;
        });
    auto warn = [&err](const std::string& line) {
      err << ("quorvane: warning: " + line + "\n") << std::flush;
    };
    engine_->ledger.set_warning_sink(warn);
    engine_->baselines.set_warning_sink(warn);
    engine_->set_note_sink([&err](const std::string& text) { err << text << std::flush; });
  }
  api::CodebaseRow analyze(const std::string& file, const api::BuildMap& build) override {
    return engine_->analyze(file, build);
  }
  api::CodebaseRow optimize(const std::string& file, engine::Apply apply,
                            const api::OptimizeOptions& opts) override {
    return engine_->optimize(file, apply, opts);
  }
  std::vector<api::CodebaseRow> optimize_codebase(const std::string& cc_path,
                                                  const api::CodebaseOptions& opts) override {
    return engine_->optimize_codebase(cc_path, opts);
  }
  nlohmann::ordered_json report() override { return engine_->report(); }
  std::optional<std::string> ledger_file() const override { return engine_->ledger.path().string(); }
  std::vector<engine::RestoreFailure> rollback_failures() const override {
    const auto& r = engine_->last_rollback();
    return r ? r->failed : std::vector<engine::RestoreFailure>{};
  }

 private:
  std::unique_ptr<api::Engine> engine_;
};

detail::EngineFactory& engine_factory() {
  static detail::EngineFactory f;
  return f;
}

std::unique_ptr<detail::EngineDoor> make_engine(std::optional<engine::Config> cfg, std::ostream& err) {
  if (const auto& f = engine_factory()) return f(std::move(cfg));
  return std::make_unique<RealEngine>(std::move(cfg), err);
}

bool env_present(const char* name) { return util::env_get(name).has_value(); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Colour by the terminal rule: standard output a terminal, no NO_COLOR, TERM not "dumb".
help::Color terminal_color() {
  return help::decide_color(stdout_is_terminal() ? help::Terminal::yes : help::Terminal::no,
                            help::color_env_from_process());
}

bool runs_engine(std::string_view cmd) { return cmd == "analyze" || cmd == "optimize"; }

// Colour of one in-process command. analyze and optimize carry the caller's decision in `no_color` (the
// entry folds the terminal test into it, a daemon's client made it); the other commands decide here, by the
// same terminal rule.
help::Color color_for(const ParsedArgs& a) {
  if (runs_engine(a.cmd))
    return (!env_present("NO_COLOR") && !a.no_color) ? help::Color::on : help::Color::off;
  return terminal_color();
}

// Prints each file the engine's rollback could not restore, so the user knows what to fix by hand.
template <class F>
auto with_rollback_report(detail::EngineDoor& engine, std::ostream& err, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    for (const auto& fail : engine.rollback_failures())
      err << "quorvane: error: could not restore " << fail.path << ": " << fail.error << "\n";
    throw;
  }
}

// The ledger's size, to tell afterwards whether the run wrote to it; none when it does not exist yet.
std::optional<std::uintmax_t> ledger_size(const detail::EngineDoor& engine) {
  const std::optional<std::string> file = engine.ledger_file();
  if (!file) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(*file, ec);
  return ec ? std::nullopt : std::optional(n);
}

// Says where the run's decisions went, when it recorded any.
void tell_ledger(const detail::EngineDoor& engine, std::optional<std::uintmax_t> before, std::ostream& err) {
  const std::optional<std::uintmax_t> after = ledger_size(engine);
  if (!after || after == before) return;
  // Absolute: a relative name says nothing to a reader who does not know where the ledger was looked for.
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(*engine.ledger_file(), ec);
  err << "  decisions recorded in the ledger " << (ec ? *engine.ledger_file() : where.string()) << "\n"
      << std::flush;
}

int run_codebase(const ParsedArgs& a, detail::EngineDoor& engine, const std::string& cc, engine::Apply apply,
                 engine::Backup backup, api::Force force, const Output& io) {
  api::CodebaseOptions opts{.apply = apply, .backup = backup, .force = force, .changed = a.changed};
  if (a.jobs && *a.jobs != 0) opts.jobs = *a.jobs;
  if (!a.quiet) {
    opts.on_done = [](int i, int total, const api::CodebaseRow& row) { codebase_progress(i, total, row); };
    // One insertion per line, so that the lines of several workers do not split each other.
    opts.on_step = [](const std::string& file, const engine::progress::Step& s) {
      progress_out(unit_step_line(file, s));
    };
  }
  const auto before = ledger_size(engine);
  auto rows = with_rollback_report(engine, io.err, [&] { return engine.optimize_codebase(cc, opts); });
  const int code = finish_run(a, rows,
                              {.mode = RunMode::codebase,
                               .applying = apply == engine::Apply::yes ? Applying::yes : Applying::no,
                               .database_dir = engine::database_dir_of(cc)},
                              io);
  if (!a.quiet) tell_ledger(engine, before, io.err);
  return code;
}

int run_single(const ParsedArgs& a, detail::EngineDoor& engine, engine::Apply apply, engine::Backup backup,
               api::Force force, const Output& io) {
  if (given(a.path) == nullptr) throw ValueError("no target: give a source <path>, or --all with -p");
  // A device or a directory has no suffix worth naming; say what it is instead.
  std::error_code ec;
  const auto type = std::filesystem::status(*a.path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular)
    throw ValueError(*a.path + " is not a regular file");
  const Applying applying = apply == engine::Apply::yes ? Applying::yes : Applying::no;
  // A C file is left alone as a codebase run leaves a C unit: said in plain words, with nothing found.
  if (is_c_source(*a.path))
    return finish_run(a, {api::CodebaseRow{.file = *a.path, .unsupported = true}},
                      {.mode = RunMode::single_file, .applying = applying}, io);
  const std::optional<api::DbUnit> unit = single_file_unit(a, io.err);
  api::BuildMap build;
  if (unit) build = {{"parse_flags", unit->flags}, {"compile_flags", unit->flags}};  // as single_file_flags
  // A database that does not list the file gives it none of the project's flags: said before the run.
  if (const std::string* db = given(a.compile_commands); db != nullptr && !unit) {
    const std::string named = util::relpath(api::find_compile_db(*db).value_or(*db), util::current_dir());
    io.err << "quorvane: warning: " << *a.path << " is not in " << named
           << "; it is read without the project's flags\n";
  }
  const auto before = ledger_size(engine);
  // One line per decision as it starts, moves on and ends: a long run shows it is alive.
  std::optional<engine::progress::ScopedSink> live;
  if (!a.quiet) live.emplace([](const engine::progress::Step& s) { progress_out(step_line(s)); });
  auto row = with_rollback_report(engine, io.err, [&] {
    if (a.cmd == "analyze") return engine.analyze(*a.path, build);
    return engine.optimize(*a.path, apply, {.build = build, .backup = backup, .force = force});
  });
  // A unit that does not compile is an error of the run, said as the compiler says it, not "nothing found";
  // one that only the parser cannot read is a skip that says so.
  if (const engine::Skip* unparsed = api::compile_error_skip(*a.path, row.skips)) {
    api::UnparsedUnit judged =
        api::judge_unparsed(*a.path, build, unit ? unit->compiler : std::string(), unparsed->reason);
    if (!judged.parser_skip) {
      io.err << judged.error << "\n"
             << "quorvane: error: " << *a.path << " does not compile; nothing was examined\n";
      if (!unit)
        if (std::optional<std::string> hint = database_hint(a, io.err))
          io.err << "quorvane: hint: " << *hint << "\n";
      return 2;
    }
    row.verdicts.clear();
    row.skips = {std::move(*judged.parser_skip)};
  }
  const int code =
      finish_run(a, {std::move(row)},
                 {.mode = RunMode::single_file, .applying = applying, .build = std::move(build)}, io);
  if (!a.quiet) tell_ledger(engine, before, io.err);
  return code;
}

// The least address space a run works in: below it the parser library cannot start its threads and ends
// the process itself, which no handler here can turn into a message.
constexpr rlim_t MIN_ADDRESS_SPACE_KIB = 512 * 1024;

// Refuses, before any work, an address-space limit (ulimit -v) too small for a run, naming it.
void enough_address_space() {
  struct rlimit own {};
  if (::getrlimit(RLIMIT_AS, &own) != 0 || own.rlim_cur == RLIM_INFINITY ||
      own.rlim_cur / 1024 >= MIN_ADDRESS_SPACE_KIB)
    return;
  throw ValueError("the address-space limit (" + util::ulimit_words(RLIMIT_AS).value_or("ulimit -v") +
                   ") is below the " + std::to_string(MIN_ADDRESS_SPACE_KIB) +
                   " KiB a run needs; raise it with ulimit -v");
}

int dispatch(const ParsedArgs& a, const Output& io, const RunProbes& probes) {
  check_options(a);
  if (a.list_transforms) return list_transforms(io);
  if (a.verify_setup) return verify_setup(a.json ? SetupOutput::json : SetupOutput::human, io);
  if (const std::string* diffs = given(a.apply_from)) return apply_from(*diffs, a.backup, io);
  if (a.cmd == "init")
    return init_workspace(
        {.model = a.model, .pull = a.pull, .set_global = a.global_, .install_ollama = a.install_ollama});
  if (a.cmd == "demo") return demo(a.keep ? Keep::yes : Keep::no);
  if (a.cmd == "report") {
    // The code defaults on purpose: a project's settings do not change what its ledger says.
    auto engine = make_engine(std::nullopt, io.err);
    // A table for people, JSON for machines.
    if (a.json)
      io.out << util::json_indent2(engine->report()) << "\n";
    else
      io.out << report_text(engine->report());
    return 0;
  }

  enough_address_space();
  engine::Config cfg = build_config(a, io.err);
  if (cfg.model == "hosted") return run_hosted(a, cfg, io);
  // Every decision builds and runs programs there: a folder that cannot run them would fail each as if the
  // user's code did.
  const auto may_run = probes.programs_may_run ? probes.programs_may_run : util::programs_may_run;
  if (const std::string tmp = util::temp_root(); !may_run(tmp))
    throw ValueError("TMPDIR " + tmp + " is mounted noexec; point it at a folder where programs may run");
  auto engine = make_engine(std::move(cfg), io.err);
  const auto apply = (a.apply && !a.dry_run) ? engine::Apply::yes : engine::Apply::no;
  const auto backup = a.backup ? engine::Backup::yes : engine::Backup::no;
  const auto force = a.force ? api::Force::yes : api::Force::no;
  if (auto cc = codebase_db(a)) return run_codebase(a, *engine, *cc, apply, backup, force, io);
  return run_single(a, *engine, apply, backup, force, io);
}

// A stream buffer that many threads may write to at once (codebase workers, verification pools).
class LockedBuffer final : public std::streambuf {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(text_);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A request's two streams, over buffers that many threads may write to at once.
struct RequestStreams {
  LockedBuffer out_buf, err_buf;
  std::ostream out{&out_buf}, err{&err_buf};
};

// The terminal decision of the entry, carried to a daemon as "--no-color" right after the sub-command word
// (after "--" it would be read as a second path).
void decide_entry_color(ParsedArgs& parsed, std::vector<std::string>& args) {
  if (!runs_engine(parsed.cmd) || parsed.no_color) return;
  if (terminal_color() == help::Color::on) return;
  parsed.no_color = true;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == parsed.cmd) {
      args.insert(it + 1, "--no-color");
      return;
    }
  }
}

void warm_up() { api::warm_up(); }

// For an error that a resource limit of the shell explains (memory or threads refused, a file too large),
// the limit, so that the user knows which one to raise: " (under ulimit -v 400000)"; else "".
std::string limit_note(const std::exception& e) {
  int resource = -1;
  if (dynamic_cast<const std::bad_alloc*>(&e)) resource = RLIMIT_AS;
  if (const auto* os = dynamic_cast<const OSError*>(&e))
    resource = os->errno_value() == EFBIG ? RLIMIT_FSIZE : os->errno_value() == ENOMEM ? RLIMIT_AS : -1;
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
    resource = sys->code().value() == EAGAIN || sys->code().value() == ENOMEM ? RLIMIT_AS : -1;
  if (resource < 0) return "";
  auto limit = util::ulimit_words(resource);
  return limit ? " (under " + *limit + ")" : "";
}

// The end of an interrupted command, in this process or in a daemon that
// stopped it for us: the words and the shell's code (128 + the signal) of the signal that stopped it.
int interrupted_exit() {
  std::cout << std::flush;
  const int sig = interrupt_signal();
  std::cerr << "quorvane: " << stop_words(sig) << std::endl;
  return stop_exit_code(sig);
}

}  // namespace

namespace detail {
void set_engine_factory(EngineFactory factory) { engine_factory() = std::move(factory); }
}  // namespace detail

int run_command(const ParsedArgs& args, const Output& io, const RunProbes& probes) {
  set_color(color_for(args));
  // What runs killed before they could tidy up left in TMPDIR (headers, builds, a few MB each).
  if (runs_engine(args.cmd)) util::sweep_dead_temp_dirs();
  try {
    return dispatch(args, io, probes);
  } catch (const ValueError& e) {
    io.err << "quorvane: error: " << e.what() << "\n";
    return 2;
  } catch (const NotImplementedError& e) {
    io.err << "quorvane: error: " << e.what() << "\n";
    return 2;
  }
}

daemon::Reply handle_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd) {
  if (cwd && !cwd->empty()) std::filesystem::current_path(*cwd);
  ParsedArgs parsed;
  try {
    parsed = parser().parse(argv);
  } catch (const ParseExit& e) {
    std::cout << e.out;
    std::cerr << e.err;
    return {"", "quorvane: bad arguments\n", e.status != 0 ? e.status : 2};
  }
  // init may ask for consent on a terminal, which the daemon's is not; the others never come from a client.
  if (!runs_engine(parsed.cmd)) return {"", "quorvane: the daemon runs only analyze and optimize\n", 2};

  RequestStreams streams;
  int code = 0;
  try {
    code = run_command(parsed, {streams.out, streams.err});
  } catch (const Interrupted&) {
    // Stopped by its client: what it said (a rollback's unrestored files among it) goes back with the mark.
    return {streams.out_buf.take(), streams.err_buf.take(), 130, true};
  } catch (const std::exception& e) {
    // Keep what the command said on its error stream (a rollback's unrestored files among it); the daemon's
    // own error line closes it.
    return {"", streams.err_buf.take() + "quorvane: daemon error: " + e.what() + "\n", 2};
  }
  return {streams.out_buf.take(), streams.err_buf.take(), code};
}

int main(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  install_interrupt_handler();
  util::settle_temp_root();  // before anything reads it, and before the daemon changes folders
  ParsedArgs parsed;
  try {
    parsed = parser().parse(args);
  } catch (const ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
  decide_entry_color(parsed, args);

  try {
    if (parsed.cmd == "serve")
      return daemon::serve(parsed.stop ? daemon::Stop::yes : daemon::Stop::no, handle_argv, warm_up);
    if (runs_engine(parsed.cmd) && !parsed.no_daemon && parsed.model.value_or("") != "hosted") {
      if (auto reply = daemon::try_client(args)) {
        std::cout << reply->out << std::flush;
        std::cerr << reply->err << std::flush;
        return reply->interrupted ? interrupted_exit() : reply->code;
      }
      check_interrupt();  // interrupted before any daemon took the command up
    }
    return run_command(parsed);
  } catch (const Interrupted&) {
    return interrupted_exit();
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "quorvane: error: " << e.what() << limit_note(e) << std::endl;
    return 2;
  }
}

}  // namespace quorvane::surfaces::cli
