/* An application of the trace client library as the tests need one, linked to the library of this
 * build: ovl_client_probe [--callback] connect | query NAME...
 * connect prints "connect 0x........ TEXT" (the result and its description); query connects,
 * registers nothing and prints "NAME STATE 0x........" for each name. With --callback every text the
 * library has to say is printed on standard output, as it comes, as "callback LEVEL TEXT". */
#include <stdio.h>
#include <string.h>

#include <ovl/trace_client_c.h>

static void print_line(int level, const char* text, void* context) {
  printf("%s %d %s\n", (const char*)context, level, text);
  fflush(stdout);
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--callback") == 0) {
    ovl_trace_set_log_callback(print_line, "callback");
    first = 2;
  }
  if (argc <= first || (strcmp(argv[first], "connect") != 0 && strcmp(argv[first], "query") != 0)) {
    fprintf(stderr, "usage: ovl_client_probe [--callback] connect | query NAME...\n");
    return 2;
  }
  ovl_trace_client* c = ovl_trace_client_new();
  if (!c) return 2;
  int32_t hr = ovl_trace_connect(c);
  char text[512];
  ovl_trace_describe(hr, text, sizeof text);
  printf("connect 0x%08x %s\n", (unsigned)hr, text);
  int status = hr == 0 ? 0 : 1;
  if (hr == 0 && strcmp(argv[first], "query") == 0) {
    for (int i = first + 1; i < argc; ++i) {
      int32_t state = -1;
      hr = ovl_trace_query_collection(c, argv[i], &state);
      printf("%s %d 0x%08x\n", argv[i], (int)state, (unsigned)hr);
    }
  }
  ovl_trace_client_free(c);
  return status;
}
