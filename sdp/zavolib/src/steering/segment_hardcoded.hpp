// Segment texts compiled into the library (segment_hardcoded.cpp).
#pragma once

namespace zavo::zavolib {

extern const char* const kHardcodedSegment_production;
extern const char* const kHardcodedSegment_canary;
extern const char* const kHardcodedSegment_dev;
extern const char* const kHardcodedSegment_sta;
extern const char* const kHardcodedSegment_wvpn;
extern const char* const kHardcodedSegment_autodev;
extern const char* const kHardcodedSegment_stability;

}  // namespace zavo::zavolib
