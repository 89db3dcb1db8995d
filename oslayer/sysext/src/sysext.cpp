#include "zavo/sysext/sysext.hpp"

#include <zavo/dispatch/queue.hpp>
#include <zavo/netext/manager.hpp>
#include <zavo/netext/wire.hpp>

#include <spdlog/spdlog.h>

namespace zavo::sysext {

using netext::NEError;

namespace {

OSSystemExtensionProperties propertiesOf(const xpc::Value& v) {
  OSSystemExtensionProperties p;
  p.bundleIdentifier = v.getString("bundleIdentifier");
  p.bundleVersion = v.getString("bundleVersion");
  p.bundleShortVersion = v.getString("bundleShortVersion");
  auto flag = [&](const char* k) { return v.find(k) && v.find(k)->asBool().value_or(false); };
  p.isEnabled = flag("isEnabled");
  p.isAwaitingUserApproval = flag("isAwaitingUserApproval");
  p.isUninstalling = flag("isUninstalling");
  return p;
}

NEError cancelled() {
  return NEError{std::string(netext::kOSSystemExtensionErrorDomain),
                 static_cast<std::int64_t>(netext::OSSystemExtensionError::requestCanceled), "the request was cancelled"};
}

}  // namespace

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(std::string identifier, Queue queue) {
  return std::shared_ptr<OSSystemExtensionRequest>(new OSSystemExtensionRequest(Kind::activation, std::move(identifier), std::move(queue)));
}
std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequest(std::string identifier, Queue queue) {
  return std::shared_ptr<OSSystemExtensionRequest>(new OSSystemExtensionRequest(Kind::deactivation, std::move(identifier), std::move(queue)));
}
std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::propertiesRequest(std::string identifier, Queue queue) {
  return std::shared_ptr<OSSystemExtensionRequest>(new OSSystemExtensionRequest(Kind::properties, std::move(identifier), std::move(queue)));
}

struct OSSystemExtensionManager::Worker {
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("com.zavonetworks.sysext");
};

OSSystemExtensionManager::OSSystemExtensionManager() : worker_(std::make_shared<Worker>()) {}

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
  static OSSystemExtensionManager m;
  return m;
}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
  auto worker = worker_;
  // Delivers one delegate call on the request's queue.
  auto deliver = [request](std::function<void(OSSystemExtensionRequestDelegate&)> fn) {
    request->queue()([request, fn = std::move(fn)] {
      if (auto d = request->delegate()) fn(*d);
    });
  };
  worker->queue->async([request, worker, deliver] {
    namespace m = netext::method;
    const auto& id = request->identifier();
    switch (request->kind()) {
      case OSSystemExtensionRequest::Kind::properties: {
        auto r = netext::detail::callDaemon(m::extensionProperties, xpc::Value(xpc::Dictionary{{"identifier", id}}));
        if (!r.ok()) return deliver([request, e = *r.error](auto& d) { d.didFailWithError(*request, e); });
        std::vector<OSSystemExtensionProperties> props;
        if (const auto* list = r.value->find("properties"); list && list->asArray())
          for (const auto& p : *list->asArray()) props.push_back(propertiesOf(p));
        return deliver([request, props](auto& d) { d.foundProperties(*request, props); });
      }
      case OSSystemExtensionRequest::Kind::deactivation: {
        auto r = netext::detail::callDaemon(m::deactivateExtension, xpc::Value(xpc::Dictionary{{"identifier", id}}));
        if (!r.ok()) return deliver([request, e = *r.error](auto& d) { d.didFailWithError(*request, e); });
        return deliver([request](auto& d) { d.didFinishWithResult(*request, OSSystemExtensionRequestResult::completed); });
      }
      case OSSystemExtensionRequest::Kind::activation: {
        auto r = netext::detail::callDaemon(m::activateExtension, xpc::Value(xpc::Dictionary{{"identifier", id}, {"replace", false}}));
        if (!r.ok()) return deliver([request, e = *r.error](auto& d) { d.didFailWithError(*request, e); });
        const auto* q = r.value->find("replacement");
        if (!q || q->isNull())
          return deliver([request](auto& d) { d.didFinishWithResult(*request, OSSystemExtensionRequestResult::completed); });
        const auto existing = propertiesOf(q->find("existing") ? *q->find("existing") : xpc::Value());
        const auto incoming = propertiesOf(q->find("new") ? *q->find("new") : xpc::Value());
        // The delegate answers on its queue; the answer goes back to the worker.
        request->queue()([request, worker, existing, incoming] {
          auto d = request->delegate();
          if (!d) return;
          const auto action = d->actionForReplacingExtension(*request, existing, incoming);
          if (action == OSSystemExtensionReplacementAction::cancel) return d->didFailWithError(*request, cancelled());
          worker->queue->async([request] {
            auto r2 = netext::detail::callDaemon(netext::method::activateExtension,
                                                 xpc::Value(xpc::Dictionary{{"identifier", request->identifier()}, {"replace", true}}));
            request->queue()([request, r2] {
              auto d2 = request->delegate();
              if (!d2) return;
              if (!r2.ok()) return d2->didFailWithError(*request, *r2.error);
              d2->didFinishWithResult(*request, OSSystemExtensionRequestResult::completed);
            });
          });
        });
        return;
      }
    }
  });
}

}  // namespace zavo::sysext
