// Reports one application's start and an action through the installed C++ trace client:
// report_cpp NAME VERSION ACTION DATA. Prints the handle it was given.
#include <cstdio>
#include <string>

#include <ovl/trace_client.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: report_cpp NAME VERSION ACTION DATA\n");
    return 2;
  }
  ovl::TraceClient client;
  std::int32_t handle = 0, hr = client.connect();
  if (hr == 0) hr = client.initService(argv[1], argv[2], &handle);
  if (hr == 0) hr = client.logAppEvent(handle, 3);
  if (hr == 0) hr = client.logAppAction(handle, argv[3], argv[4]);
  std::string filter = "unset";
  std::int32_t result = -1;
  if (hr == 0) hr = client.getAppFilter(handle, &filter, &result);
  if (hr != 0) {
    std::fprintf(stderr, "%s\n", ovl::describeResult(hr).c_str());
    return 1;
  }
  std::printf("handle %d filter '%s' %d\n", static_cast<int>(handle), filter.c_str(), static_cast<int>(result));
  return 0;
}
