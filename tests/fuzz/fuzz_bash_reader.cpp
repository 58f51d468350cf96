// The bash history reader on any bytes: no memory fault, and every row it counts is
// stored, non-empty and free of line feeds.
#include "fuzz_support.h"
#include "shell/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    FILE* file = fmemopen(size ? bytes.data() : nullptr, size ? size : 1, "r");
    if (!file) return 0;
    Store& store = fuzz::memory_store();
    std::string err;
    int32_t stored = import_bash(file, store, ImportEvents{}, &err).added;
    fclose(file);
    if (stored < 0 || stored > static_cast<int32_t>(size)) abort();
    if (store.in_transaction()) abort();
    if (fuzz::count_rows("SELECT COUNT(*) FROM history") != stored) abort();
    if (fuzz::count_rows("SELECT COUNT(*) FROM history WHERE command = '' OR instr(command, char(10)) "
                         "OR timestamp < 0 OR shell != 'bash' OR session != 'import'") != 0) abort();
    fuzz::forget_rows();
    return 0;
}
