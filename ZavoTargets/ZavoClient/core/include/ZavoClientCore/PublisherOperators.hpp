#pragma once
// Two operators the client's state handling needs beside those of
// zavo::combine: keep only values that pass a test, and skip the first value
// (a current-value publisher's value at subscription).
#include <zavo/combine/combine.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace zavo::publishers {

template <class T, class Pred>
combine::Publisher<T> filter(const combine::Publisher<T>& upstream, Pred pred) {
  return combine::Publisher<T>([upstream, pred](typename combine::Publisher<T>::Receiver down) {
    return upstream.subscribe([pred, down = std::move(down)](const T& value) {
      if (pred(value)) down(value);
    });
  });
}

template <class T>
combine::Publisher<T> dropFirst(const combine::Publisher<T>& upstream) {
  return combine::Publisher<T>([upstream](typename combine::Publisher<T>::Receiver down) {
    auto seen = std::make_shared<std::atomic<bool>>(false);
    return upstream.subscribe([seen, down = std::move(down)](const T& value) {
      if (!seen->exchange(true)) return;
      down(value);
    });
  });
}

}  // namespace zavo::publishers
