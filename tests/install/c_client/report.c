/* Reports one application's start, an action and an action count to the running service through
 * the installed trace client, then asks whether the service collects that application:
 *   report NAME VERSION ACTION DATA   prints "handle N" and "collection STATE"
 *   report --query NAME...            reports nothing and prints "NAME STATE" for each name
 * STATE is Collected, NotCollected or Unknown (no APP strategy has come since the service started). */
#include <stdio.h>
#include <string.h>

#include <ovl/trace_client_c.h>

static int check(const char* what, int32_t hr) {
  char text[256];
  if (hr == 0) return 1;
  ovl_trace_describe(hr, text, sizeof text);
  fprintf(stderr, "%s: %s\n", what, text);
  return 0;
}

/* S_FALSE (the service's engine is not running) answers Unknown, which is what it prints. */
static const char* collection(ovl_trace_client* c, const char* name) {
  int32_t state = OVL_TRACE_COLLECTION_UNKNOWN;
  int32_t hr = ovl_trace_query_collection(c, name, &state);
  if (hr < 0) {
    check("queryCollection", hr);
    return NULL;
  }
  switch (state) {
    case OVL_TRACE_COLLECTED: return "Collected";
    case OVL_TRACE_NOT_COLLECTED: return "NotCollected";
    default: return "Unknown";
  }
}

int main(int argc, char** argv) {
  int query = argc >= 3 && strcmp(argv[1], "--query") == 0;
  if (!query && argc != 5) {
    fprintf(stderr, "usage: report NAME VERSION ACTION DATA | report --query NAME...\n");
    return 2;
  }
  ovl_trace_client* c = ovl_trace_client_new();
  int ok = c && check("connect", ovl_trace_connect(c));
  if (ok && query) {
    for (int i = 2; ok && i < argc; ++i) {
      const char* state = collection(c, argv[i]);
      if (state) printf("%s %s\n", argv[i], state);
      ok = state != NULL;
    }
  } else if (ok) {
    int32_t handle = 0;
    ok = check("initService", ovl_trace_init_service(c, argv[1], argv[2], &handle)) &&
         check("logAppEvent", ovl_trace_log_event(c, handle, 3)) &&
         check("logAppAction", ovl_trace_log_action(c, handle, argv[3], argv[4])) &&
         check("logAppActionCount", ovl_trace_log_action_count(c, handle, argv[3], 5)) &&
         check("notifyAppHB", ovl_trace_notify_heartbeat(c, handle));
    const char* state = ok ? collection(c, argv[1]) : NULL;
    if (state) printf("handle %d\ncollection %s\n", (int)handle, state);
    ok = state != NULL;
  }
  ovl_trace_client_free(c);
  return ok ? 0 : 1;
}
