#pragma once
// System extensions: activation, deactivation and properties requests,
// answered through the request's delegate. Activation registers an extension
// identifier known to nesessiond (its deployment settings map identifiers to
// installed programs) with the version the program was installed with;
// deactivation removes the registration and stops its sessions. There is no
// approval step on Linux: requestNeedsUserApproval is never called.
#include <zavo/netext/types.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zavo::sysext {

struct OSSystemExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
  bool isEnabled = false;
  bool isAwaitingUserApproval = false;
  bool isUninstalling = false;
};

enum class OSSystemExtensionReplacementAction { cancel, replace };
enum class OSSystemExtensionRequestResult { completed = 0, willCompleteAfterReboot = 1 };

class OSSystemExtensionRequest;

// Called on the request's queue.
class OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;
  virtual OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest& request,
                                                                         const OSSystemExtensionProperties& existing,
                                                                         const OSSystemExtensionProperties& extension) = 0;
  virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
  virtual void didFinishWithResult(const OSSystemExtensionRequest& request, OSSystemExtensionRequestResult result) = 0;
  // Errors are OSSystemExtensionErrorDomain ones (code 4: extension not
  // found; 11: the request was cancelled) or, when nesessiond cannot be
  // asked, its error.
  virtual void didFailWithError(const OSSystemExtensionRequest& request, const netext::NEError& error) = 0;
  virtual void foundProperties(const OSSystemExtensionRequest& request,
                               const std::vector<OSSystemExtensionProperties>& properties) {
    (void)request;
    (void)properties;
  }
};

using Queue = std::function<void(std::function<void()>)>;

class OSSystemExtensionRequest {
 public:
  enum class Kind { activation, deactivation, properties };

  static std::shared_ptr<OSSystemExtensionRequest> activationRequest(std::string identifier, Queue queue);
  static std::shared_ptr<OSSystemExtensionRequest> deactivationRequest(std::string identifier, Queue queue);
  static std::shared_ptr<OSSystemExtensionRequest> propertiesRequest(std::string identifier, Queue queue);

  const std::string& identifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  // Held weakly, as the platform does.
  void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }
  const Queue& queue() const { return queue_; }

 private:
  OSSystemExtensionRequest(Kind k, std::string id, Queue q) : kind_(k), identifier_(std::move(id)), queue_(std::move(q)) {}
  Kind kind_;
  std::string identifier_;
  Queue queue_;
  std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

class OSSystemExtensionManager {
 public:
  static OSSystemExtensionManager& sharedManager();
  // Asks nesessiond on a worker thread; the delegate hears the outcome on
  // the request's queue.
  void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

 private:
  OSSystemExtensionManager();
  struct Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace zavo::sysext
