/* Scenarios for the fault-injection sweep, through the C interface.
 *
 * Usage: fault_scenarios <engine_life|run|run_handle|publish_wait|streams|nested_wait|store>
 *
 * Each scenario arms the preloaded shim (shim.c) before its first call into
 * the library and disarms it before it checks what happened, so the
 * injected failure lands in the library or in the callbacks, never in the
 * checks. Between the two, the scenario itself allocates only in its
 * callbacks, and treats a failed allocation there as a failed node. It
 * prints:
 *   outcome: ok               the right result
 *   outcome: error: <text>    a clean error response (the library's answer)
 *   outcome: wrong: <what>    a wrong result or a lost value (exit status 3)
 *   injected: yes|no          whether the shim's Nth call came
 * A run the library ends itself aborts with its own message instead.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "flowloom_tarn_core.h"

/* The shim's controls, looked up at start; null when it is not preloaded. */
static void (*fault_arm)(void);
static void (*fault_disarm)(void);
static int (*fault_injected)(void);

static void find_shim(void) {
  *(void**)&fault_arm = dlsym(RTLD_DEFAULT, "flowloom_fault_arm");
  *(void**)&fault_disarm = dlsym(RTLD_DEFAULT, "flowloom_fault_disarm");
  *(void**)&fault_injected = dlsym(RTLD_DEFAULT, "flowloom_fault_injected");
}

static void arm(void) {
  if (fault_arm) fault_arm();
}
static void disarm(void) {
  if (fault_disarm) fault_disarm();
}

/* The first error response of the scenario, kept for the report. */
static char* first_error;
static const char* wrong;

static int ok(const char* response) { return response != NULL && strncmp(response, "{\"ok\":true", 10) == 0; }

/* Releases `response`; false (keeping the first error) unless it is ok. */
static int check(char* response) {
  if (ok(response)) {
    rc_string_free(response);
    return 1;
  }
  if (first_error == NULL) {
    first_error = response;
  } else {
    rc_string_free(response);
  }
  return 0;
}

static char* envelope(const char* text) { return strdup(text); /* NULL when memory is out: a failed node */ }

/* Callbacks that have started and ended. A run that fails returns while
 * other callbacks of it may still run, and they use the engine: it is freed
 * only once every callback has ended. */
static atomic_int callbacks_entered;
static atomic_int callbacks_exited;

static void wait_for_callbacks(void) {
  while (atomic_load(&callbacks_entered) != atomic_load(&callbacks_exited)) sched_yield();
}

/* ---- engine_life: create, add a channel, publish, take, free ---------- */

static void engine_life(void) {
  arm();
  rc_engine* engine = rc_engine_new();
  int fine = check(rc_add_async_channel(engine, "c")) && check(rc_publish_json(engine, "c", "1")) &&
             check(rc_publish_json(engine, "c", "2"));
  char* taken = fine ? rc_wait_all_of_json(engine, "{\"conditions\":[{\"kind\":\"channel\",\"channel\":\"c\",\"min\":2}]}")
                     : NULL;
  rc_engine_free(engine);
  disarm();
  if (taken != NULL) {
    if (ok(taken) && strstr(taken, "[1,2]") == NULL) wrong = "the wait took other values than [1,2]";
    check(taken);
  }
}

/* ---- run: a fan-out whose nodes share a lock, joined on a channel ------ */

static rc_engine* run_engine;

/* The number in the state's "count" field (0 when absent). */
static int count_in(const char* state) {
  const char* field = strstr(state, "\"count\":\"");
  return field == NULL ? 0 : atoi(field + 9);
}

static char* run_node_body(const char* node, const char* arg, const char* state);

static char* run_node(void* user_data, const char* node, const char* arg, const char* state) {
  (void)user_data;
  atomic_fetch_add(&callbacks_entered, 1);
  char* result = run_node_body(node, arg, state);
  atomic_fetch_add(&callbacks_exited, 1);
  return result;
}

static char* run_node_body(const char* node, const char* arg, const char* state) {
  char text[256];
  if (strcmp(node, "start") == 0) {
    return envelope("{\"ok\":true,\"payload\":{\"sends\":[{\"node\":\"w\",\"arg\":0},{\"node\":\"w\",\"arg\":1},"
                    "{\"node\":\"w\",\"arg\":2},{\"node\":\"join\",\"arg\":null}]}}");
  }
  if (strcmp(node, "w") == 0) {
    char* published = rc_publish_json(run_engine, "done", arg);
    const int fine = ok(published);
    rc_string_free(published);
    if (!fine) return envelope("{\"ok\":false,\"error\":\"publish failed\"}");
    snprintf(text, sizeof text, "{\"ok\":true,\"payload\":{\"update\":{\"count\":\"%d\"}}}", count_in(state) + 1);
    return envelope(text);
  }
  if (strcmp(node, "join") == 0) {
    if (strstr(arg, "__fl_resume_event__") == NULL) {
      return envelope("{\"ok\":true,\"suspend\":{\"kind\":\"condition\",\"condition\":"
                      "{\"kind\":\"channel\",\"channel\":\"done\",\"min\":3}}}");
    }
    return envelope("{\"ok\":true,\"payload\":{\"update\":{\"joined\":\"true\"},\"sends\":[{\"node\":\"end\"}]}}");
  }
  return envelope("{\"ok\":true,\"payload\":{}}");
}

static void run(void) {
  arm();
  run_engine = rc_engine_new();
  char* result = NULL;
  if (check(rc_add_async_channel(run_engine, "done"))) {
    /* No finish node: the run ends when no work is left, after every merge. */
    result = rc_run_graph_json(run_engine, "start", "none", "{}", "null", NULL, "{\"w\":[\"count\"]}", NULL, run_node);
  }
  wait_for_callbacks();
  rc_engine_free(run_engine);
  disarm();
  if (result != NULL) {
    if (ok(result) && (strstr(result, "\"count\":\"3\"") == NULL || strstr(result, "\"joined\":\"true\"") == NULL)) {
      wrong = "the run ended with another state than count 3, joined";
    }
    check(result);
  }
}

/* ---- run_handle: the same graph through a handle with options and every
 * kind of event, read to their end, then a run cancelled while it waits;
 * releasing each run ends its callbacks ---- */

static char* handle_node(void* user_data, const char* node, const char* arg, const char* state) {
  (void)user_data;
  (void)state;
  if (strcmp(node, "w") == 0) {
    char* published = rc_publish_json(run_engine, "done", arg);
    const int fine = ok(published);
    rc_string_free(published);
    if (!fine) return envelope("{\"ok\":false,\"error\":\"publish failed\"}");
    return envelope("{\"ok\":true,\"payload\":{\"update\":{\"count\":\"1\"}}}");
  }
  if (strcmp(node, "idle") == 0) {
    return envelope("{\"ok\":true,\"suspend\":{\"kind\":\"condition\",\"condition\":"
                    "{\"kind\":\"channel\",\"channel\":\"never\",\"min\":1}}}");
  }
  return run_node_body(node, arg, "");
}

static void run_handle(void) {
  arm();
  run_engine = rc_engine_new();
  char* result = NULL;
  char* cancelled = NULL;
  if (check(rc_add_async_channel(run_engine, "done")) && check(rc_add_async_channel(run_engine, "never"))) {
    rc_run* run = rc_run_start_json(run_engine,
                                    "{\"entry\":\"start\",\"finish\":\"none\",\"max_concurrency\":2,"
                                    "\"reducers\":{\"count\":\"add\"},\"deadline\":60,"
                                    "\"events\":[\"nodes\",\"updates\",\"values\",\"custom\"]}",
                                    NULL, handle_node);
    result = rc_run_wait_json(run, -1);
    /* Every event to the end, the last of which carries the outcome. */
    int finished_events = 0;
    for (;;) {
      char* answer = rc_run_next_event_json(run, -1);
      if (!ok(answer)) {
        check(answer);
        break;
      }
      const int end = strstr(answer, "\"end\":true") != NULL;
      if (strstr(answer, "\"kind\":\"run_finished\"") != NULL) ++finished_events;
      rc_string_free(answer);
      if (end) {
        /* Exactly one, or none when memory ran out as it was made. */
        if (finished_events > 1) wrong = "the events ended with more than one run_finished";
        break;
      }
    }
    rc_run_free(run);
    rc_run* idle = rc_run_start_json(run_engine, "{\"entry\":\"idle\",\"finish\":\"none\"}", NULL, handle_node);
    rc_run_cancel(idle);
    cancelled = rc_run_wait_json(idle, -1);
    rc_run_free(idle);
  }
  rc_engine_free(run_engine);  /* no callback of either run runs any more */
  disarm();
  if (result != NULL) {
    if (ok(result) && (strstr(result, "\"count\":\"3\"") == NULL || strstr(result, "\"joined\":\"true\"") == NULL)) {
      wrong = "the run ended with another state than count 3, joined";
    }
    check(result);
  }
  if (cancelled != NULL) {
    if (ok(cancelled)) wrong = "a cancelled run that waits for nothing finished";
    check(cancelled);
  }
}

/* ---- publish_wait: host publishes and waits; no value is lost --------- */

static void publish_wait(void) {
  static const char* const values[] = {"1", "2", "3"};
  static const char* const expected[] = {"", "[1]", "[1,2]", "[1,2,3]"};
  arm();
  rc_engine* engine = rc_engine_new();
  int published = 0;
  char* taken = NULL;
  if (check(rc_add_async_channel(engine, "ch"))) {
    while (published < 3 && check(rc_publish_json(engine, "ch", values[published]))) ++published;
    if (published == 3) {
      taken = rc_wait_all_of_json(engine, "{\"conditions\":[{\"kind\":\"channel\",\"channel\":\"ch\",\"min\":3}]}");
    }
  }
  disarm();
  if (taken != NULL && ok(taken)) {
    if (strstr(taken, "[1,2,3]") == NULL) wrong = "the wait took other values than [1,2,3]";
    check(taken);
  } else {
    if (taken != NULL) check(taken);
    /* Nothing taken: whatever was published must still be queued, in order. */
    if (published == 1) {
      char* rest = rc_wait_all_of_json(engine, "{\"conditions\":[{\"kind\":\"channel\",\"channel\":\"ch\",\"min\":1}]}");
      if (!ok(rest) || strstr(rest, "\"value\":1") == NULL) wrong = "a published value was lost";
      rc_string_free(rest);
    } else if (published > 1) {
      char request[128];
      snprintf(request, sizeof request, "{\"conditions\":[{\"kind\":\"channel\",\"channel\":\"ch\",\"min\":%d}]}",
               published);
      char* rest = rc_wait_all_of_json(engine, request);
      if (!ok(rest) || strstr(rest, expected[published]) == NULL) wrong = "a published value was lost";
      rc_string_free(rest);
    }
  }
  rc_engine_free(engine);
}

/* ---- streams: events sent are received in order ----------------------- */

static void streams(void) {
  arm();
  rc_engine* engine = rc_engine_new();
  int received = 0;
  if (check(rc_add_custom_output_stream(engine, "s")) && check(rc_start_stream(engine, "custom"))) {
    int sent = 0;
    static const char* const events[] = {"{\"n\":1}", "{\"n\":2}"};
    while (sent < 2 && check(rc_send_custom_stream_event(engine, "s", events[sent]))) ++sent;
    for (int i = 0; i < sent; ++i) {
      char* event = rc_receive_stream_json(engine, "s");
      if (!ok(event)) {
        check(event);
        break;
      }
      const char* want = i == 0 ? "\"event\":{\"n\":1}" : "\"event\":{\"n\":2}";
      if (strstr(event, want) == NULL) wrong = "stream events came out of order or changed";
      rc_string_free(event);
      ++received;
    }
    check(rc_close_all_streams(engine));
  }
  rc_engine_free(engine);
  disarm();
  (void)received;
}

/* ---- nested_wait: a callback waits for a value another node publishes -- */

static rc_engine* nested_engine;

static char* nested_node_body(const char* node);

static char* nested_node(void* user_data, const char* node, const char* arg, const char* state) {
  (void)user_data;
  (void)arg;
  (void)state;
  atomic_fetch_add(&callbacks_entered, 1);
  char* result = nested_node_body(node);
  atomic_fetch_add(&callbacks_exited, 1);
  return result;
}

static char* nested_node_body(const char* node) {
  if (strcmp(node, "start") == 0) {
    return envelope("{\"ok\":true,\"payload\":{\"sends\":[{\"node\":\"waiter\"},{\"node\":\"publisher\"}]}}");
  }
  if (strcmp(node, "publisher") == 0) {
    char* published = rc_publish_json(nested_engine, "nested", "7");
    const int fine = ok(published);
    rc_string_free(published);
    return envelope(fine ? "{\"ok\":true,\"payload\":{}}" : "{\"ok\":false,\"error\":\"publish failed\"}");
  }
  if (strcmp(node, "waiter") == 0) {
    /* The timer ends the wait when the run failed before its publisher ran:
     * nothing else would publish then. */
    char* event = rc_wait_any_of_json(nested_engine,
                                      "{\"conditions\":[{\"kind\":\"channel\",\"channel\":\"nested\",\"min\":1},"
                                      "{\"kind\":\"timer\",\"seconds\":1}]}");
    const int got = ok(event) && strstr(event, "\"value\":7") != NULL;
    const int fine = ok(event);
    rc_string_free(event);
    if (!fine) return envelope("{\"ok\":false,\"error\":\"nested wait failed\"}");
    return envelope(got ? "{\"ok\":true,\"payload\":{\"update\":{\"got\":\"7\"}}}"
                        : "{\"ok\":true,\"payload\":{\"update\":{\"got\":\"wrong\"}}}");
  }
  return envelope("{\"ok\":true,\"payload\":{}}");
}

static void nested_wait(void) {
  arm();
  nested_engine = rc_engine_new();
  char* result = NULL;
  if (check(rc_add_async_channel(nested_engine, "nested"))) {
    result = rc_run_graph_json(nested_engine, "start", "none", "{}", "null", NULL, NULL, NULL, nested_node);
  }
  wait_for_callbacks();
  rc_engine_free(nested_engine);
  disarm();
  if (result != NULL) {
    if (ok(result) && strstr(result, "\"got\":\"7\"") == NULL) wrong = "the nested wait did not get the value";
    check(result);
  }
}

/* ---- store: a durable run on a store file suspends on a channel, and a
 * publish resumes it; a run that ends well got the value ---------------- */

static char* store_node(void* user_data, const char* node, const char* arg, const char* state) {
  (void)user_data;
  (void)node;
  (void)state;
  if (strstr(arg, "__fl_resume_event__") == NULL) {
    return envelope("{\"ok\":true,\"suspend\":{\"kind\":\"condition\",\"condition\":"
                    "{\"kind\":\"channel\",\"channel\":\"approvals\",\"min\":1}}}");
  }
  return envelope(strstr(arg, "\"value\":7") != NULL ? "{\"ok\":true,\"payload\":{\"update\":{\"got\":\"7\"}}}"
                                                     : "{\"ok\":true,\"payload\":{\"update\":{\"got\":\"wrong\"}}}");
}

static void store(void) {
  char folder[] = "/tmp/flowloom-fault-store-XXXXXX";
  if (mkdtemp(folder) == NULL) {
    wrong = "no folder for the store";
    return;
  }
  char url[96], file[96], wal[96], shm[96];
  snprintf(url, sizeof url, "sqlite:///%s/runs.db", folder);
  snprintf(file, sizeof file, "%s/runs.db", folder);
  snprintf(wal, sizeof wal, "%s/runs.db-wal", folder);
  snprintf(shm, sizeof shm, "%s/runs.db-shm", folder);
  char* result = NULL;
  arm();
  rc_engine* engine = NULL;
  if (check(rc_engine_open_store_json(url, &engine))) {
    if (check(rc_add_async_channel(engine, "approvals"))) {
      rc_run* run = rc_run_start_json(engine, "{\"id\":\"r\",\"entry\":\"ask\",\"finish\":\"ask\"}", NULL,
                                      store_node);
      if (check(rc_publish_json(engine, "approvals", "7"))) {
        result = rc_run_wait_json(run, 20);
      } else {
        rc_run_cancel(run);
      }
      rc_run_free(run);
    }
    rc_engine_free(engine);
  }
  disarm();
  if (result != NULL) {
    if (ok(result) && strstr(result, "\"done\":false") == NULL && strstr(result, "\"got\":\"7\"") == NULL) {
      wrong = "the durable run ended well without its value";
    }
    check(result);
  }
  unlink(file);
  unlink(wal);
  unlink(shm);
  rmdir(folder);
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(void);
  } scenarios[] = {{"engine_life", engine_life}, {"run", run}, {"run_handle", run_handle},
                   {"publish_wait", publish_wait},
                   {"streams", streams}, {"nested_wait", nested_wait}, {"store", store}};
  for (size_t i = 0; argc == 2 && i < sizeof scenarios / sizeof scenarios[0]; ++i) {
    if (strcmp(argv[1], scenarios[i].name) != 0) continue;
    setvbuf(stdout, NULL, _IONBF, 0); /* no buffer to allocate later */
    find_shim();
    scenarios[i].run();
    if (wrong != NULL) {
      printf("outcome: wrong: %s\n", wrong);
    } else if (first_error != NULL) {
      printf("outcome: error: %s\n", first_error);
    } else {
      printf("outcome: ok\n");
    }
    printf("injected: %s\n", fault_injected && fault_injected() ? "yes" : "no");
    if (first_error != NULL) rc_string_free(first_error);
    return wrong != NULL ? 3 : 0;
  }
  fprintf(stderr, "usage: %s <engine_life|run|run_handle|publish_wait|streams|nested_wait|store>\n", argv[0]);
  return 2;
}
