/* flowloom_tarn_core: C interface of the graph workflow execution core.
 *
 * Conventions
 *  1. Errors. Every function that can fail returns a response text: a
 *     NUL-terminated compact JSON object. Success is {"ok":true,...};
 *     failure is {"ok":false,"error":"<message>"}. There are no error codes.
 *  2. Ownership. String inputs are borrowed for the duration of the call.
 *     A response text is owned by the caller and must be released exactly
 *     once with rc_string_free(), and with nothing else.
 *  3. NULL. A NULL engine handle is answered with
 *     {"ok":false,"error":"null engine pointer"}; a NULL required string with
 *     {"ok":false,"error":"Received null pointer"}.
 *  4. Encoding. Inputs must be valid UTF-8; JSON inputs must hold exactly one
 *     JSON value, optionally surrounded by white space.
 *  5. Threads. Every function may be called from any thread, also from inside
 *     a node callback. rc_run_graph_json, rc_wait_all_of_json,
 *     rc_wait_any_of_json and rc_receive_stream_json block their caller; a
 *     node callback blocked in one of them gets a stand-in node thread, so
 *     the other callbacks go on.
 *  6. End of a run. rc_run_graph_json returns as soon as the finish node has
 *     completed; no callback of the run starts after that, but callbacks
 *     already running go on to their end (their results are dropped).
 *     user_data must stay valid until they have returned: count the
 *     callback's entries and exits to know when (see examples/c/main.c).
 *     Channel values that a wait of the run had taken for a node that never
 *     got them go back to the front of their channels.
 *  7. fork(). A child process builds its own worker threads on first use;
 *     engines created before the fork answer every call there with an error.
 */
#ifndef FLOWLOOM_TARN_CORE_H_
#define FLOWLOOM_TARN_CORE_H_

#include <stdint.h>

#if defined(__GNUC__)
#define RC_EXPORT __attribute__((visibility("default")))
#else
#define RC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque engine handle: channels, output streams and the updated field
 * counter shared by every run and call made with it. */
typedef struct rc_engine rc_engine;

/* Executes one node. Called on a node pool thread, possibly on several threads
 * at once. The three strings are valid only during the call. Returns a
 * callback envelope allocated with malloc(); the core releases it with free().
 * Envelope: {"ok":true,"payload":{"update":{"<field>":"<json text>"},
 *            "sends":[{"node":"<name>","arg":<json>}]}}
 *        or {"ok":true,"suspend":<wait request>}
 *        or {"ok":false,"error":"<message>"}. */
typedef char* (*rc_node_callback)(void* user_data, const char* node_name,
                                  const char* arg_json, const char* state_json);

/* Creates an engine. Never returns NULL. Release it with rc_engine_free(). */
RC_EXPORT rc_engine* rc_engine_new(void);

/* Releases the handle (NULL is ignored). Runs already in progress keep the
 * engine's parts alive and finish normally. */
RC_EXPORT void rc_engine_free(rc_engine* engine);

/* Runs a graph from entry_point until finish_point completes or no work is
 * left. stream_mode and node_locked_fields may be NULL. Blocks the caller.
 * Returns {"ok":true,"state":{...}} or the error envelope; owned by the
 * caller, release it with rc_string_free(). */
RC_EXPORT char* rc_run_graph_json(rc_engine* engine, const char* entry_point,
                                  const char* finish_point,
                                  const char* initial_state_json,
                                  const char* initial_input_json,
                                  const char* stream_mode,
                                  const char* node_locked_fields_json,
                                  void* user_data, rc_node_callback callback);

/* Number of state fields changed by the most recent run; 0 for NULL. */
RC_EXPORT uint64_t rc_get_updated_state_field_count(const rc_engine* engine);

/* Releases a response text returned by this library (NULL is ignored).
 * Give it only texts that this library returned, each exactly once; the
 * text must not be used afterwards. */
RC_EXPORT void rc_string_free(char* response);

/* Each function below returns a response text owned by the caller; release
 * it with rc_string_free(). */

/* Registers a channel; an existing channel keeps its queued values. */
RC_EXPORT char* rc_add_async_channel(rc_engine* engine, const char* channel);

/* Appends a JSON value to a registered channel and wakes its waiters. */
RC_EXPORT char* rc_publish_json(rc_engine* engine, const char* channel,
                                const char* value_json);

/* Blocks until every condition of {"conditions":[...]} holds.
 * Returns {"ok":true,"event":{"condition":...}}. */
RC_EXPORT char* rc_wait_all_of_json(rc_engine* engine, const char* all_of_json);

/* Blocks until one condition of {"conditions":[...]} holds. */
RC_EXPORT char* rc_wait_any_of_json(rc_engine* engine, const char* any_of_json);

/* Starts streaming with mode "custom", or stops it when the mode is NULL. */
RC_EXPORT char* rc_start_stream(rc_engine* engine, const char* stream_mode);

/* Registers a custom output stream name (used from the next start). */
RC_EXPORT char* rc_add_custom_output_stream(rc_engine* engine,
                                            const char* stream_name);

/* Appends an event to an open stream; events for closed streams are dropped. */
RC_EXPORT char* rc_send_custom_stream_event(rc_engine* engine,
                                            const char* stream_name,
                                            const char* event_json);

/* Blocks until the stream yields an event: {"ok":true,"has_event":true,
 * "event":...}, or reports none: {"ok":true,"has_event":false}. */
RC_EXPORT char* rc_receive_stream_json(rc_engine* engine,
                                       const char* stream_name);

/* Closes every open output stream; waiting receivers end without an event. */
RC_EXPORT char* rc_close_all_streams(rc_engine* engine);

#ifdef __cplusplus
}
#endif

#endif /* FLOWLOOM_TARN_CORE_H_ */
