#pragma once
// Owners for what GLib hands out: objects (one reference), memory and errors.

#include <glib-object.h>
#include <memory>

namespace tbk::platform {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};

/// One reference to a GObject.
template <class T> using GRef = std::unique_ptr<T, GObjectUnref>;
/// A text that GLib allocated.
using GText = std::unique_ptr<gchar, GFree>;
using OwnedError = std::unique_ptr<GError, GErrorFree>;

} // namespace tbk::platform
