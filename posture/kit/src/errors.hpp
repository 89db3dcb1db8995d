#pragma once
// The one exception the kit's internals throw: a code from kit.h and a
// description that goes into the failure answer.
#include <stdexcept>
#include <string>

#include <zavo/posture/kit.h>

namespace zavo::posture::kit {

class KitError : public std::runtime_error {
 public:
  KitError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A source the detectors read could not be read or made no sense: the answer
// is "posture unavailable", never "off".
inline KitError sourceError(const std::string& what) { return KitError(ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE, what); }

}  // namespace zavo::posture::kit
