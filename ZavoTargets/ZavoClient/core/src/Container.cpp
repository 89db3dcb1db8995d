#include "ZavoClientCore/Container.hpp"

#include <algorithm>
#include <thread>

namespace zavo {

struct Container::Registration {
  std::type_index type;
  Scope scope;
  std::function<std::shared_ptr<void>(Container&)> factory;
  // Held while the factory of a shared or singleton instance runs, so a
  // second first resolution waits for the first one's instance.
  std::mutex creating;
  std::weak_ptr<void> sharedInstance;
  std::shared_ptr<void> singletonInstance;
};

namespace {

// The names this thread is resolving, innermost last: a name met again is a cycle.
thread_local std::vector<std::string> resolving;

struct Resolving {
  explicit Resolving(const std::string& name) {
    if (std::find(resolving.begin(), resolving.end(), name) != resolving.end())
      throw ContainerError("dependency cycle while resolving \"" + name + "\"");
    resolving.push_back(name);
  }
  ~Resolving() { resolving.pop_back(); }
  Resolving(const Resolving&) = delete;
  Resolving& operator=(const Resolving&) = delete;
};

}  // namespace

Container& Container::shared() {
  static Container* container = new Container();  // outlives every static holder
  return *container;
}

void Container::add(const std::string& name, std::type_index type, Scope scope,
                    std::function<std::shared_ptr<void>(Container&)> factory) {
  auto registration = std::shared_ptr<Registration>(new Registration{type, scope, std::move(factory), {}, {}, {}});
  std::lock_guard lock(mutex_);
  registrations_[name] = std::move(registration);
}

bool Container::isRegistered(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return registrations_.count(name) != 0;
}

void Container::removeAll() {
  std::map<std::string, std::shared_ptr<Registration>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(registrations_);
}

std::shared_ptr<void> Container::resolveErased(const std::string& name, std::type_index type) {
  std::shared_ptr<Registration> r;
  {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(name);
    if (it == registrations_.end()) throw ContainerError("nothing registered under \"" + name + "\"");
    r = it->second;
  }
  if (r->type != type) throw ContainerError("\"" + name + "\" is registered as another type");
  Resolving guard(name);
  auto make = [&] {
    auto instance = r->factory(*this);
    if (!instance) throw ContainerError("the factory of \"" + name + "\" gave no instance");
    return instance;
  };
  switch (r->scope) {
    case Scope::unique: return make();
    case Scope::shared: {
      std::lock_guard lock(r->creating);
      if (auto existing = r->sharedInstance.lock()) return existing;
      auto instance = make();
      r->sharedInstance = instance;
      return instance;
    }
    case Scope::singleton: {
      std::lock_guard lock(r->creating);
      if (!r->singletonInstance) r->singletonInstance = make();
      return r->singletonInstance;
    }
  }
  throw ContainerError("unknown scope of \"" + name + "\"");
}

}  // namespace zavo
