// Box<T>: a nullable owning pointer with value semantics. Copying a Box copies
// the record it holds, so a copied aggregate shares nothing with its source.
// Used for "record or absent" members: an absent record costs one pointer.
#pragma once

#include <memory>
#include <utility>

namespace quarvel::platform {

template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  std::unique_ptr<T> release() { return std::move(p_); }

  friend bool operator==(const Box& a, std::nullptr_t) { return !a.p_; }
  // Records compare by content, absent equals absent.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T, class... Args>
Box<T> MakeBox(Args&&... args) {
  Box<T> b;
  b.emplace(std::forward<Args>(args)...);
  return b;
}

}  // namespace quarvel::platform
