/* The trace client for C: the same calls as ovl::TraceClient, on an opaque client. Each call answers
 * an HRESULT: 0 S_OK, 1 S_FALSE (the service's engine is not running), negative on failure.
 *
 *   ovl_trace_client* c = ovl_trace_client_new();
 *   int32_t handle = 0;
 *   if (ovl_trace_connect(c) == 0 && ovl_trace_init_service(c, "MyApp", "1.0", &handle) == 0)
 *     ovl_trace_log_event(c, handle, 3);
 *   ovl_trace_client_free(c);
 */
#ifndef OVL_TRACE_CLIENT_C_H
#define OVL_TRACE_CLIENT_C_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the calls are those of ovlclient.dll (its import library libovlclient.dll.a); the
 * library's own build defines OVL_CLIENT_BUILD. */
#if defined(_WIN32) && defined(OVL_CLIENT_BUILD)
#define OVL_TRACE_API __declspec(dllexport)
#elif defined(_WIN32)
#define OVL_TRACE_API __declspec(dllimport)
#else
#define OVL_TRACE_API __attribute__((visibility("default")))
#endif

typedef struct ovl_trace_client ovl_trace_client;

/* What a report call answers when the service's queue stayed full for as long as the service waits
 * for room (10 s): the report was not taken; send it again later (RPC_E_SERVERCALL_RETRYLATER). */
#define OVL_TRACE_BUSY ((int32_t)0x8001010AU)

/* NULL only when memory ran out. */
OVL_TRACE_API ovl_trace_client* ovl_trace_client_new(void);
OVL_TRACE_API void ovl_trace_client_free(ovl_trace_client* client);

OVL_TRACE_API int32_t ovl_trace_connect(ovl_trace_client* client);
/* Texts are NUL-terminated UTF-8; NULL counts as the empty text. */
OVL_TRACE_API int32_t ovl_trace_init_service(ovl_trace_client* client, const char* app_name, const char* app_version,
                                             int32_t* handle);
OVL_TRACE_API int32_t ovl_trace_log_event(ovl_trace_client* client, int32_t handle, int32_t event);
OVL_TRACE_API int32_t ovl_trace_log_action(ovl_trace_client* client, int32_t handle, const char* name,
                                           const char* data);
OVL_TRACE_API int32_t ovl_trace_log_action_count(ovl_trace_client* client, int32_t handle, const char* name,
                                                 int32_t count);
OVL_TRACE_API int32_t ovl_trace_notify_heartbeat(ovl_trace_client* client, int32_t handle);

/* Whether the service's APP strategy collects the application of that name: *state receives
 * OVL_TRACE_COLLECTED, OVL_TRACE_NOT_COLLECTED (its reports are answered S_OK and dropped) or
 * OVL_TRACE_COLLECTION_UNKNOWN (the service has had no APP strategy since it started; meanwhile it
 * keeps to the one of its last run, or collects every application). Answers S_OK, S_FALSE (unknown)
 * while the engine is not running, 0x80020003 from a service older than this library. */
#define OVL_TRACE_NOT_COLLECTED 0
#define OVL_TRACE_COLLECTED 1
#define OVL_TRACE_COLLECTION_UNKNOWN 2
OVL_TRACE_API int32_t ovl_trace_query_collection(ovl_trace_client* client, const char* app_name, int32_t* state);

/* The library writes nothing to the application's standard streams. What it has to say (level 2
 * information, 3 warning, 4 error) goes to the callback, on the thread that met it, or, without one,
 * to standard error when OVL_CLIENT_LOG=stderr, else nowhere. NULL removes the callback; the text is
 * valid for the call only. */
typedef void (*ovl_trace_log_fn)(int level, const char* text, void* context);
OVL_TRACE_API void ovl_trace_set_log_callback(ovl_trace_log_fn callback, void* context);

/* Writes at most size bytes of a short English text for hr into buf, NUL-terminated; returns the
 * length of the whole text. */
OVL_TRACE_API size_t ovl_trace_describe(int32_t hr, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
