// rc_set_log_callback: the diagnostic lines for a C host, from the library's
// forwarding thread.
#include "engine/runtime/log_forwarding.h"
#include "guard.h"
#include "response.h"

extern "C" char* rc_set_log_callback(rc_log_callback callback, void* user_data) {
  return flowloom::detail::guarded_call([&] {
    flowloom::LogSink sink;
    if (callback != nullptr) {
      sink = [callback, user_data](const std::vector<std::string>& lines) {
        flowloom::HostCode host;
        for (const std::string& line : lines) callback(user_data, line.c_str());
      };
    }
    return flowloom::detail::status_response(flowloom::set_log_sink(std::move(sink))).release();
  });
}
