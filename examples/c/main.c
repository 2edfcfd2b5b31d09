/* An order pipeline driven through the C interface of flowloom_tarn_core.
 *
 *   receive_order --+--> pick  --+
 *                   +--> pack  --+--> gather --> ship (finish)
 *                   +--> bill  --+
 *
 * - receive_order fans out to three workers that run in parallel.
 * - pick and pack both update the shared field "inventory". Both lock it, so
 *   the core never runs them at the same time: the second is deferred and
 *   sees the first one's update (without the lock both would read 10).
 * - Every worker sends a progress event to the custom stream "progress"; a
 *   reader thread prints them while the run goes on.
 * - gather sends to ship once the state holds all three results. ship
 *   suspends until the reader has printed every event, then completes, which
 *   ends the run.
 * - The run goes on through a handle (rc_run_start_json): main waits for it,
 *   then releases it, after which no callback of it runs any more.
 *
 * Field values travel as JSON text: the state handed to a node maps each
 * field to a JSON string holding that text ("inventory":"10"), and an
 * update sets a field to a JSON string holding the new text.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flowloom_tarn_core.h"

#if defined(__GNUC__)
#define PRINTF_LIKE(format_index) __attribute__((format(printf, format_index, format_index + 1)))
#else
#define PRINTF_LIKE(format_index)
#endif

enum { kWorkerCount = 3, kUnitPriceCents = 999 };

/* Frees a response text; exits with its message unless it starts with ok. */
static void expect_ok(char* response, const char* what) {
  int ok = response != NULL && strncmp(response, "{\"ok\":true", 10) == 0;
  if (!ok) fprintf(stderr, "%s failed: %s\n", what, response ? response : "(null)");
  rc_string_free(response);
  if (!ok) exit(1);
}

/* Formats a callback envelope in memory from malloc(); the core frees it. */
PRINTF_LIKE(1) static char* envelope(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(NULL, 0, format, args);
  va_end(args);
  char* text = malloc((size_t)length + 1);
  if (text == NULL) return NULL; /* the core fails the node for us */
  va_start(args, format);
  vsnprintf(text, (size_t)length + 1, format, args);
  va_end(args);
  return text;
}

/* Reads an integer field from the state text. A toy lookup that suits the
 * fields of this example; a real host parses the state with a JSON library. */
static long integer_field(const char* state_json, const char* field) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", field);
  const char* found = strstr(state_json, pattern);
  return found ? strtol(found + strlen(pattern), NULL, 10) : 0;
}

static int has_field(const char* state_json, const char* field) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", field);
  return strstr(state_json, pattern) != NULL;
}

/* Sends one progress event (any JSON text) to the stream "progress". */
PRINTF_LIKE(2) static void report_progress(rc_engine* engine, const char* format, ...) {
  char event[128];
  va_list args;
  va_start(args, format);
  vsnprintf(event, sizeof event, format, args);
  va_end(args);
  expect_ok(rc_send_custom_stream_event(engine, "progress", event), "send progress");
}

/* A worker that takes `units` out of the shared inventory (pick, pack). */
static char* take_from_inventory(rc_engine* engine, const char* node, const char* result_field,
                                 long units, const char* state) {
  long inventory = integer_field(state, "inventory");
  report_progress(engine, "{\"node\":\"%s\",\"inventory_before\":%ld,\"inventory_after\":%ld}", node,
                  inventory, inventory - units);
  return envelope("{\"ok\":true,\"payload\":{\"update\":{\"inventory\":\"%ld\",\"%s\":\"%ld\"},"
                  "\"sends\":[{\"node\":\"gather\"}]}}",
                  inventory - units, result_field, units);
}

/* ship: first run suspends on channel "printed" until the reader has printed
 * every progress event; the resumed run (its argument then carries
 * "__fl_resume_event__") completes and so ends the run. */
static char* ship(const char* arg) {
  if (strstr(arg, "\"__fl_resume_event__\"") == NULL) {
    return envelope("{\"ok\":true,\"suspend\":{\"kind\":\"condition\",\"condition\":"
                    "{\"kind\":\"channel\",\"channel\":\"printed\",\"min\":%d}}}",
                    kWorkerCount);
  }
  /* A string field: its text "shipped" (with quotes) inside a JSON string. */
  return envelope("{\"ok\":true,\"payload\":{\"update\":{\"status\":\"\\\"shipped\\\"\"}}}");
}

/* What the callback gets as user_data. It must stay valid while a callback
 * of the run may still run: until rc_run_free() has returned. */
struct callback_context {
  rc_engine* engine;
};

/* The node callback: runs on the core's node threads, possibly several at
 * once, so it keeps no state of its own. */
static char* run_node(void* user_data, const char* node, const char* arg, const char* state) {
  struct callback_context* context = user_data;
  rc_engine* engine = context->engine;
  if (strcmp(node, "receive_order") == 0) {
    long quantity = strtol(arg, NULL, 10);
    return envelope("{\"ok\":true,\"payload\":{\"update\":{\"status\":\"\\\"received\\\"\"},"
                    "\"sends\":[{\"node\":\"pick\",\"arg\":%ld},{\"node\":\"pack\",\"arg\":1},"
                    "{\"node\":\"bill\",\"arg\":%ld}]}}",
                    quantity, quantity * kUnitPriceCents);
  }
  if (strcmp(node, "pick") == 0) return take_from_inventory(engine, node, "picked", strtol(arg, NULL, 10), state);
  if (strcmp(node, "pack") == 0) return take_from_inventory(engine, node, "boxes", strtol(arg, NULL, 10), state);
  if (strcmp(node, "bill") == 0) {
    report_progress(engine, "{\"node\":\"bill\",\"billed_cents\":%s}", arg);
    return envelope("{\"ok\":true,\"payload\":{\"update\":{\"billed_cents\":\"%s\"},"
                    "\"sends\":[{\"node\":\"gather\"}]}}",
                    arg);
  }
  if (strcmp(node, "gather") == 0) {
    /* Each gather sees the state as it was when it was scheduled, so only
     * the one scheduled after the last worker's update sees all three. */
    int ready = has_field(state, "picked") && has_field(state, "boxes") && has_field(state, "billed_cents");
    return envelope("{\"ok\":true,\"payload\":{\"sends\":[%s]}}", ready ? "{\"node\":\"ship\"}" : "");
  }
  if (strcmp(node, "ship") == 0) return ship(arg);
  return envelope("{\"ok\":false,\"error\":\"unknown node `%s`\"}", node);
}

/* Prints stream events until the stream reports none: that happens once
 * main closes the streams after the run. */
static void* read_progress(void* engine) {
  for (;;) {
    char* response = rc_receive_stream_json(engine, "progress");
    if (strstr(response, "\"has_event\":true") == NULL) {
      rc_string_free(response);
      return NULL;
    }
    printf("progress: %s\n", response);
    fflush(stdout);
    rc_string_free(response);
    expect_ok(rc_publish_json(engine, "printed", "true"), "publish printed");
  }
}

int main(void) {
  rc_engine* engine = rc_engine_new();
  expect_ok(rc_add_async_channel(engine, "printed"), "add channel");
  expect_ok(rc_add_custom_output_stream(engine, "progress"), "add stream");
  /* Open the stream before the reader starts, so its first receive finds
   * it. The run below gets no stream mode: starting streams again would
   * replace the stream that the reader is already waiting on. */
  expect_ok(rc_start_stream(engine, "custom"), "start stream");
  pthread_t reader;
  if (pthread_create(&reader, NULL, read_progress, engine) != 0) return 1;

  /* The run's request: the input is the quantity; pick and pack both lock
   * the inventory; the run may take 30 s at most. It goes on while this
   * thread waits for it. */
  struct callback_context context = {engine};
  rc_run* run = rc_run_start_json(engine,
                                  "{\"entry\":\"receive_order\",\"finish\":\"ship\","
                                  "\"state\":{\"inventory\":10,\"order\":\"A-17\"},\"input\":3,"
                                  "\"locks\":{\"pick\":[\"inventory\"],\"pack\":[\"inventory\"]},"
                                  "\"deadline\":30}",
                                  &context, run_node);
  char* answer = rc_run_wait_json(run, -1);
  /* From here on no callback of the run runs: `context` may go. */
  rc_run_free(run);
  expect_ok(rc_close_all_streams(engine), "close streams");
  pthread_join(reader, NULL);
  printf("final: %s\n", answer);
  printf("fields changed: %llu\n", (unsigned long long)rc_get_updated_state_field_count(engine));
  /* 10 - 3 - 1: the lock kept pick and pack from both starting at 10. */
  int ok = strncmp(answer, "{\"ok\":true", 10) == 0 && integer_field(answer, "inventory") == 6;
  rc_string_free(answer);
  rc_engine_free(engine);
  return ok ? 0 : 1;
}
