/*
 * Lists every libpulse function once in an X-macro that both the struct below and the loader
 * expand. Here it becomes one pointer field per function; in the loader it becomes one lookup of
 * "pa_" plus the name. To call a new function, add it to the list: it gets a field and is looked
 * up with the rest. If any function is missing from the shared object, the whole load fails, and
 * the error names the first missing entry in list order, because later lookups are skipped once an
 * error is recorded. The libpulse headers are included so that decltype can take each pointer's
 * type from the real declaration.
 */
#pragma once

// libpulse, loaded on the first connection to the sound server rather than
// with the program: it and the 23 libraries it needs would otherwise take some
// 10 ms of every engine's start, which needs no sound server. The types are
// libpulse's own; each function is called through a pointer of its own type.
// Internal to the audio-endpoint library.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/format.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>
#include <pulse/xmalloc.h>

#include <string>

// Every libpulse function the library calls, without its "pa_" prefix.
#define HV_PULSE_FUNCTIONS(F)                                                                                          \
    F(bytes_to_usec)                                                                                                   \
    F(context_connect)                                                                                                 \
    F(context_disconnect)                                                                                              \
    F(context_errno)                                                                                                   \
    F(context_get_server_info)                                                                                         \
    F(context_get_sink_info_by_index)                                                                                  \
    F(context_get_sink_info_by_name)                                                                                   \
    F(context_get_sink_info_list)                                                                                      \
    F(context_get_sink_input_info)                                                                                     \
    F(context_get_source_info_by_index)                                                                                \
    F(context_get_source_info_by_name)                                                                                 \
    F(context_get_source_info_list)                                                                                    \
    F(context_get_source_output_info)                                                                                  \
    F(context_get_state)                                                                                               \
    F(context_new)                                                                                                     \
    F(context_rttime_new)                                                                                              \
    F(context_rttime_restart)                                                                                          \
    F(context_set_sink_input_volume)                                                                                   \
    F(context_set_sink_mute_by_name)                                                                                   \
    F(context_set_sink_volume_by_name)                                                                                 \
    F(context_set_source_mute_by_name)                                                                                 \
    F(context_set_source_output_volume)                                                                                \
    F(context_set_source_volume_by_name)                                                                               \
    F(context_set_state_callback)                                                                                      \
    F(context_set_subscribe_callback)                                                                                  \
    F(context_subscribe)                                                                                               \
    F(context_unref)                                                                                                   \
    F(cvolume_max)                                                                                                     \
    F(cvolume_scale)                                                                                                   \
    F(cvolume_set)                                                                                                     \
    F(cvolume_valid)                                                                                                   \
    F(format_info_get_prop_int)                                                                                        \
    F(format_info_get_prop_int_array)                                                                                  \
    F(format_info_get_prop_type)                                                                                       \
    F(operation_cancel)                                                                                                \
    F(operation_get_state)                                                                                             \
    F(operation_unref)                                                                                                 \
    F(rtclock_now)                                                                                                     \
    F(stream_connect_playback)                                                                                         \
    F(stream_connect_record)                                                                                           \
    F(stream_cork)                                                                                                     \
    F(stream_disconnect)                                                                                               \
    F(stream_drop)                                                                                                     \
    F(stream_get_index)                                                                                                \
    F(stream_get_sample_spec)                                                                                          \
    F(stream_get_state)                                                                                                \
    F(stream_new)                                                                                                      \
    F(stream_peek)                                                                                                     \
    F(stream_readable_size)                                                                                            \
    F(stream_set_read_callback)                                                                                        \
    F(stream_set_state_callback)                                                                                       \
    F(stream_set_write_callback)                                                                                       \
    F(stream_unref)                                                                                                    \
    F(stream_write)                                                                                                    \
    F(strerror)                                                                                                        \
    F(threaded_mainloop_free)                                                                                          \
    F(threaded_mainloop_get_api)                                                                                       \
    F(threaded_mainloop_in_thread)                                                                                     \
    F(threaded_mainloop_lock)                                                                                          \
    F(threaded_mainloop_new)                                                                                           \
    F(threaded_mainloop_signal)                                                                                        \
    F(threaded_mainloop_start)                                                                                         \
    F(threaded_mainloop_stop)                                                                                          \
    F(threaded_mainloop_unlock)                                                                                        \
    F(threaded_mainloop_wait)                                                                                          \
    F(usec_to_bytes)                                                                                                   \
    F(xfree)

namespace HV {
namespace AudioEndpoint {
namespace Detail {

// pa_context_new is called as context_new, and so on.
struct PulseLibrary {
// context_new, for example, becomes a field of type decltype(&::pa_context_new) that starts as
// null. Because the type comes from the header, a call with the wrong arguments fails to compile,
// and the loader must fill every field before load hands out the struct.
#define HV_PULSE_POINTER(name) decltype(&::pa_##name) name = nullptr;
    // Expands the list in order, so the fields appear in the same order as the list.
    HV_PULSE_FUNCTIONS(HV_PULSE_POINTER)
#undef HV_PULSE_POINTER

    // The library, loaded once; null when it cannot be loaded, with the
    // reason (dlerror's text, or the function missing) in error.
    static const PulseLibrary* load(std::string& error);
};

} // namespace Detail
} // namespace AudioEndpoint
} // namespace HV
