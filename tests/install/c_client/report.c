/* Reports one application's start, an action and an action count to the running service through
 * the installed trace client: report NAME VERSION ACTION DATA. Prints the handle it was given. */
#include <stdio.h>

#include <ovl/trace_client_c.h>

static int check(const char* what, int32_t hr) {
  char text[128];
  if (hr == 0) return 1;
  ovl_trace_describe(hr, text, sizeof text);
  fprintf(stderr, "%s: %s\n", what, text);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: report NAME VERSION ACTION DATA\n");
    return 2;
  }
  ovl_trace_client* c = ovl_trace_client_new();
  int32_t handle = 0;
  int ok = c && check("connect", ovl_trace_connect(c)) &&
           check("initService", ovl_trace_init_service(c, argv[1], argv[2], &handle)) &&
           check("logAppEvent", ovl_trace_log_event(c, handle, 3)) &&
           check("logAppAction", ovl_trace_log_action(c, handle, argv[3], argv[4])) &&
           check("logAppActionCount", ovl_trace_log_action_count(c, handle, argv[3], 5)) &&
           check("notifyAppHB", ovl_trace_notify_heartbeat(c, handle));
  if (ok) printf("handle %d\n", (int)handle);
  ovl_trace_client_free(c);
  return ok ? 0 : 1;
}
