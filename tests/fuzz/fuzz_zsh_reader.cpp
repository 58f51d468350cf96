// The zsh history reader on any bytes: no memory fault, and every row it counts is stored.
#include "fuzz_support.h"
#include "shell/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    FILE* file = fmemopen(size ? bytes.data() : nullptr, size ? size : 1, "r");
    if (!file) return 0;
    Store& store = fuzz::memory_store();
    std::string err;
    int32_t stored = import_zsh(file, store, ImportEvents{}, &err).added;
    fclose(file);
    // At most one row per line, and one for a last line without its line feed.
    size_t lines = 1;
    for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
    if (stored < 0 || static_cast<size_t>(stored) > lines) abort();
    if (store.in_transaction()) abort();
    if (fuzz::count_rows("SELECT COUNT(*) FROM history") != stored) abort();
    if (fuzz::count_rows("SELECT COUNT(*) FROM history WHERE shell != 'zsh' OR session != 'import'") != 0) abort();
    fuzz::forget_rows();
    return 0;
}
