#pragma once
// The client's dependency container: services registered under plain names
// with a scope, resolved by name.
//
// - unique: a new instance on every resolution;
// - shared: one instance while any holder keeps it; made anew after the last
//   holder let go;
// - singleton: one instance for the life of the container.
//
// Two threads that resolve a shared or singleton name for the first time at
// once get the same instance: its factory runs once, the other waits. A
// factory may resolve other names; resolving its own name again (a cycle) is
// an error rather than a deadlock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace zavo {

enum class Scope { unique, shared, singleton };

class ContainerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Container {
 public:
  Container() = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The process's container.
  static Container& shared();

  // Registers (or replaces) the factory of `name`. A replaced registration's
  // instance is forgotten; holders keep theirs.
  template <class T>
  void registerFactory(const std::string& name, Scope scope, std::function<std::shared_ptr<T>(Container&)> factory) {
    auto erased = [factory = std::move(factory)](Container& c) -> std::shared_ptr<void> { return factory(c); };
    add(name, std::type_index(typeid(T)), scope, std::move(erased));
  }

  // The instance of `name` as a T (the type it was registered with).
  // ContainerError for an unknown name, another type, a factory that gave
  // nothing, or a cycle.
  template <class T>
  std::shared_ptr<T> resolve(const std::string& name) {
    return std::static_pointer_cast<T>(resolveErased(name, std::type_index(typeid(T))));
  }

  bool isRegistered(const std::string& name) const;
  // Forgets every registration (for tests).
  void removeAll();

 private:
  struct Registration;
  void add(const std::string& name, std::type_index type, Scope scope,
           std::function<std::shared_ptr<void>(Container&)> factory);
  std::shared_ptr<void> resolveErased(const std::string& name, std::type_index type);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Registration>> registrations_;
};

}  // namespace zavo
