/* The smallest program against an installed flowloom_tarn_core. */
#include <stdio.h>
#include <string.h>
#include "flowloom_tarn_core.h"

int main(void) {
  rc_engine* engine = rc_engine_new();
  char* answer = rc_add_async_channel(engine, "ready");
  /* The whole response must equal {"ok":true} exactly, and the version term makes the build need
     the header's version macros. */
  int ok = strcmp(answer, "{\"ok\":true}") == 0 && FLOWLOOM_TARN_CORE_VERSION_MAJOR >= 0;
  printf("flowloom_tarn_core %d.%d.%d: %s\n", FLOWLOOM_TARN_CORE_VERSION_MAJOR, FLOWLOOM_TARN_CORE_VERSION_MINOR,
         FLOWLOOM_TARN_CORE_VERSION_PATCH, answer);
  /* Freed only after printf has read it. */
  rc_string_free(answer);
  rc_engine_free(engine);
  return ok ? 0 : 1;
}
