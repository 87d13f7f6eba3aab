#pragma once
// Owning pointers for GLib objects. GObjectPtr adopts the reference it is given (it
// does not add one); use ref() to share an object you do not own.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace shellkit {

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

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace shellkit

namespace shellkit {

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

}  // namespace shellkit
