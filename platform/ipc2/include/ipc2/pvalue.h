// SPDX-License-Identifier: MIT
// PValue<T>: the holder under every value type. It owns its object through a shared pointer and
// copies it deeply with a copy function chosen when the holder is first made, from the concrete
// class of the object it holds; the function travels with the holder through copies, moves and
// assignments, so a holder always copies its object as the class it really is.
//
//   PValue<Base> a{PValue<Base>::Of<Derived>()};   // holds a new Derived
//   PValue<Base> b = a;                            // b holds its own copy, still a Derived
//
// Each copy makes one allocation (object and count together); moves never allocate.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zyk::proglibs::ipc2 {

template <typename T>
class PValue {
 public:
  using CopyFunction = std::shared_ptr<T> (*)(const T&);

  // Holds a new default-valued T.
  PValue() : copyFunction_(&CopyAs<T>), impl_(std::make_shared<T>()) {}

  // Holds a new default-valued U, a class derived from T, with U's copy function.
  template <typename U>
  static PValue Of() {
    static_assert(std::is_base_of_v<T, U>, "PValue<T>::Of<U> needs U derived from T");
    return PValue(&CopyAs<U>, std::static_pointer_cast<T>(std::make_shared<U>()));
  }

  // Holds exactly this object with exactly this copy function.
  PValue(CopyFunction copyFunction, std::shared_ptr<T> impl) : copyFunction_(copyFunction), impl_(std::move(impl)) {}

  PValue(const PValue& other)
      : copyFunction_(other.copyFunction_), impl_(other.impl_ ? other.copyFunction_(*other.impl_) : nullptr) {}

  PValue(PValue&& other) noexcept : copyFunction_(other.copyFunction_), impl_(std::move(other.impl_)) {}

  PValue& operator=(const PValue& other) {
    if (this != &other) {
      // Copy first: a failed copy leaves this holder unchanged.
      std::shared_ptr<T> copy = other.impl_ ? other.copyFunction_(*other.impl_) : nullptr;
      copyFunction_ = other.copyFunction_;
      impl_.swap(copy);
    }
    return *this;
  }

  PValue& operator=(PValue&& other) noexcept {
    if (this != &other) {
      copyFunction_ = other.copyFunction_;
      std::shared_ptr<T> previous = std::move(impl_);
      impl_ = std::move(other.impl_);
      previous.reset();
    }
    return *this;
  }

  ~PValue() = default;

  T* operator->() const { return impl_.get(); }
  T& operator*() const { return *impl_; }
  T* get() const { return impl_.get(); }
  const std::shared_ptr<T>& shared() const { return impl_; }
  CopyFunction copyFunction() const { return copyFunction_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }

  // The copy function of a concrete class U derived from (or equal to) T.
  template <typename U>
  static std::shared_ptr<T> CopyAs(const T& source) {
    return std::static_pointer_cast<T>(std::make_shared<U>(static_cast<const U&>(source)));
  }

 private:
  CopyFunction copyFunction_;
  std::shared_ptr<T> impl_;
};

}  // namespace zyk::proglibs::ipc2
