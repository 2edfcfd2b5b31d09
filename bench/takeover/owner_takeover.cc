/*
 * Measures two things about a run held by another process on a shared store, using child copies of
 * this same program. spawn_holder starts the child with "hold", and the child's hold_run starts a
 * run under a given id that suspends on the "takeover" channel, prints a line once the store
 * reports it waiting, then sleeps until killed. measure_takeover kills that child and times how
 * long until a resume here stops getting "run_held". measure_remote_cancel leaves the child alive
 * and times how long a cancel asked from here takes to show the run as "cancelled". Both return
 * the median and maximum in milliseconds.
 */
#include "takeover/owner_takeover.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "flowloom_tarn_core.h"

extern char** environ;

namespace flowloom::bench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr char kChannel[] = "takeover";

// Any failure ends the whole process with status 1, so callers never see a bad figure.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "takeover: %s\n", message.c_str());
  std::exit(1);
}

// Takes ownership of an engine response and releases it with rc_string_free before parsing; a null
// response becomes empty text.
json answer(char* response) {
  const std::string text = response == nullptr ? "" : response;
  rc_string_free(response);
  return json::parse(text);
}

// Every call suspends on the "takeover" channel, and nothing in this code publishes to it, so a
// run using this body stays "waiting" until it is cancelled or its holder dies.
char* waiting_node(void*, const char*, const char*, const char*) {
  const std::string envelope =
      R"({"ok":true,"suspend":{"kind":"condition","condition":{"kind":"channel","channel":"takeover","min":1}}})";
  char* out = static_cast<char*>(std::malloc(envelope.size() + 1));
  std::memcpy(out, envelope.c_str(), envelope.size() + 1);
  return out;
}

// Every engine here gets the channel, so each process can run waiting_node.
rc_engine* open(const std::string& url) {
  rc_engine* engine = nullptr;
  const json opened = answer(rc_engine_open_store_json(url.c_str(), &engine));
  if (opened["ok"] != true) fail("cannot open " + url + ": " + opened.dump());
  (void)answer(rc_add_async_channel(engine, kChannel));
  return engine;
}

// The child holding the run `id`.
struct Holder {
  pid_t pid = 0;
};

// Spawns the holder of the run `id` and returns once it holds the run.
Holder spawn_holder(const std::string& url, const std::string& id) {
  // Re-executes this binary with "hold <url> <id>"; the child's stdout becomes the pipe's write
  // end.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "hold", url, id};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  Holder holder;
  if (posix_spawn(&holder.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("cannot spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char line[16] = {};
  // The parent's copy of the write end is closed first, so a child that dies before printing
  // yields end of file here instead of a blocked read.
  if (::read(fds[0], line, sizeof line - 1) <= 0) fail("the holder never held its run");
  ::close(fds[0]);
  return holder;
}

}  // namespace

// Never returns: after the run is seen waiting, polled every 1 ms for at most 30 s, it prints
// "holding" and pauses until a signal ends it.
int hold_run(const char* url, const char* id) {
  rc_engine* engine = open(url);
  const std::string request = json{{"id", id}, {"entry", "wait"}, {"finish", "wait"}}.dump();
  rc_run* run = rc_run_start_json(engine, request.c_str(), nullptr, waiting_node);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  while (answer(rc_engine_run_json(engine, id))["run"]["status"] != "waiting") {
    if (Clock::now() > give_up) fail("the run never waited");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("holding\n");
  std::fflush(stdout);
  for (;;) ::pause();
  (void)run;
}

TakeoverFigures measure_takeover(const std::string& url, int samples) {
  rc_engine* engine = open(url);
  std::vector<double> taken_ms;
  // The process id in each run id keeps samples, and benchmark processes sharing one store, from
  // colliding.
  const std::string tag = std::to_string(::getpid());
  for (int sample = 0; sample < samples; ++sample) {
    const std::string id = "takeover-" + tag + "-" + std::to_string(sample);
    Holder holder = spawn_holder(url, id);
    ::kill(holder.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
    // Timing starts only after waitpid has reaped the holder.
    const Clock::time_point killed = Clock::now();
    const std::string request = json{{"id", id}}.dump();
    for (;;) {
      // A resume that still gets "run_held" is retried after 1 ms; one that is accepted and not
      // done marks the takeover.
      rc_run* run = rc_run_resume_json(engine, request.c_str(), nullptr, waiting_node);
      const json outcome = answer(rc_run_wait_json(run, 0));
      const bool held = outcome.value("code", "") == "run_held";
      if (!held && outcome.value("done", true)) fail("the resume failed: " + outcome.dump());
      if (!held) taken_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
      // Each attempt is cancelled and waited out, so no resumed run is left suspended on the
      // store.
      rc_run_cancel(run);
      (void)answer(rc_run_wait_json(run, -1));
      rc_run_free(run);
      if (!held) break;
      if (Clock::now() - killed > std::chrono::seconds(60)) fail("the run was never taken over");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  rc_engine_free(engine);
  std::sort(taken_ms.begin(), taken_ms.end());
  // With 5 samples, the sorted values' index 2 is the median.
  return {taken_ms[taken_ms.size() / 2], taken_ms.back(), samples};
}

TakeoverFigures measure_remote_cancel(const std::string& url, int samples) {
  rc_engine* engine = open(url);
  std::vector<double> cancel_ms;
  const std::string tag = std::to_string(::getpid());
  for (int sample = 0; sample < samples; ++sample) {
    const std::string id = "cancel-" + tag + "-" + std::to_string(sample);
    Holder holder = spawn_holder(url, id);
    const Clock::time_point asked = Clock::now();
    const json cancelled = answer(rc_engine_cancel_run_json(engine, id.c_str()));
    if (cancelled.value("status", "") != "cancelling") fail("the cancel was not asked of its owner: " + cancelled.dump());
    // The cancel only asks the live owner, so completion is seen by polling the store's status.
    while (answer(rc_engine_run_json(engine, id.c_str()))["run"]["status"] != "cancelled") {
      if (Clock::now() - asked > std::chrono::seconds(60)) fail("the run was never cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    ::kill(holder.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
  }
  rc_engine_free(engine);
  std::sort(cancel_ms.begin(), cancel_ms.end());
  return {cancel_ms[cancel_ms.size() / 2], cancel_ms.back(), samples};
}

}  // namespace flowloom::bench
