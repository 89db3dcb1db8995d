// DNS answers and HelloVerifyRequests come from the network: the parser and the answer check must
// refuse anything malformed without reading outside the message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/zavo_dns.h"
#include "discovery/zavo_dtls_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input size, so overreads are caught by ASan.
  std::vector<uint8_t> msg(data, data + size);
  dns_answer_rr out[DNS_MAX_ANSWERS];
  int n = 0;
  if (parse_dns_response(msg.data(), msg.size(), out, &n) == 0) {
    for (int i = 0; i < n; ++i) {
      volatile uint32_t sum = 0;
      for (uint32_t k = 0; k < out[i].txt_len; ++k) sum = sum + static_cast<uint8_t>(out[i].txt[k]);
      for (uint32_t l = 0; l < out[i].num_labels && l < DNS_MAX_CNAME_LABELS; ++l)
        for (uint8_t k = 0; k < out[i].labels[l].len; ++k) sum = sum + out[i].labels[l].data[k];
    }
  }
  (void)dns_response_matches(msg.data(), msg.size(), 0, "st.pops.example", DNS_RR_TYPE__TXT);
  hello_verify_answer hv{};
  int answered = 0;
  (void)parse_hello_verify(msg.data(), msg.size(), &hv, &answered);
  return 0;
}
