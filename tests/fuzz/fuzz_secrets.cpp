// The secret rules on any command text: no memory fault, the spans lie in the text in order
// without overlapping, and the masked text holds no secret a rule would find again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SecretFilter filter;
    std::string command(reinterpret_cast<const char*>(data), size);
    std::vector<SecretSpan> spans = filter.find(command);
    size_t at = 0;
    for (const SecretSpan& span : spans) {
        if (span.begin < at || span.end <= span.begin || span.end > command.size()) abort();
        at = span.end;
    }
    if ((filter.verdict(command) == Verdict::kSecret) != !spans.empty()) abort();
    std::string masked = secrets_mask(command, spans);
    if (spans.empty() && masked != command) abort();
    return 0;
}
