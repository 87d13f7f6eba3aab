#pragma once
// Owners for GLib's types, and for any C type with a release function of its own. Each
// adopts the reference it is given; none adds one (GObjectPtr::ref does, on request).
#include <glib-object.h>

#include <memory>
#include <utility>

namespace oskit {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  static GObjectPtr ref(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  // For floating references, as with newly made widgets.
  static GObjectPtr ref_sink(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr); }

  GObjectPtr(const GObjectPtr& other) : m_ptr(other.m_ptr ? static_cast<T*>(g_object_ref(other.m_ptr)) : nullptr) {}
  GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept { std::swap(m_ptr, other.m_ptr); return *this; }
  ~GObjectPtr() { if (m_ptr) g_object_unref(m_ptr); }

  T* get() const { return m_ptr; }
  T* release() { return std::exchange(m_ptr, nullptr); }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  explicit GObjectPtr(T* object) : m_ptr(object) {}
  T* m_ptr = nullptr;
};

// Calls `Release` on the pointer it is given.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* pointer) const {
    Release(pointer);
  }
};

// A C value released by `Release`: CPtr<GHashTable, g_hash_table_unref>, or a boxed type
// of another library, CPtr<WebKitUserScript, webkit_user_script_unref>.
template <class T, auto Release>
using CPtr = std::unique_ptr<T, ReleaseWith<Release>>;

using GCharPtr = CPtr<char, g_free>;
using GErrorPtr = CPtr<GError, g_error_free>;
using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using GMainContextPtr = CPtr<GMainContext, g_main_context_unref>;

inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
// A source that is also taken off its context when released.
using GSourcePtr = CPtr<GSource, destroy_source>;

inline void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
// A GList that holds a reference to each of its objects.
using GObjectListPtr = CPtr<GList, free_object_list>;

}  // namespace oskit

namespace oskit {

// Hands ownership of a C++ value to C code (signal data, async callback data) and takes
// it back in the matching release.
template <class T>
gpointer to_c_owner(T value) {
  return std::make_unique<T>(std::move(value)).release();
}

template <class T>
std::unique_ptr<T> from_c_owner(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

template <class T>
void release_c_owner(gpointer data, GClosure*) {
  from_c_owner<T>(data);
}

template <class T>
void release_c_owner_notify(gpointer data) {
  from_c_owner<T>(data);
}

}  // namespace oskit
