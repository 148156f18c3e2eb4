// SPDX-License-Identifier: MIT
// Holders whose objects come from the BlockPool: the object and its reference count in one pool
// block (allocate_shared), and a copy function that makes each deep copy the same way, so copies,
// and copies of copies, stay in the pool. Internal to the value types; not exported.
//
//   PValue<PredicateImpl> held = MakePooled<PredicateImpl, NumericPredicateImpl>();
#pragma once

#include <memory>
#include <utility>

#include "ipc2/pvalue.h"
#include "values/blockpool.h"

namespace zyk::iface::chconfigi::detail {

template <typename Base, typename Concrete>
std::shared_ptr<Base> PooledCopy(const Base& source) {
  return std::allocate_shared<Concrete>(PoolAllocator<Concrete>(), static_cast<const Concrete&>(source));
}

// A holder of a new Concrete made from `args`.
template <typename Base, typename Concrete, typename... Args>
zyk::proglibs::ipc2::PValue<Base> MakePooled(Args&&... args) {
  static_assert(std::is_base_of_v<Base, Concrete>, "MakePooled<Base, Concrete> needs Concrete derived from Base");
  return zyk::proglibs::ipc2::PValue<Base>(
      &PooledCopy<Base, Concrete>,
      std::allocate_shared<Concrete>(PoolAllocator<Concrete>(), std::forward<Args>(args)...));
}

}  // namespace zyk::iface::chconfigi::detail
