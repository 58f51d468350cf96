// The record command's option parsing on any argument vector (the input split at zero
// bytes): no memory fault, and every text it keeps points into the vector.
#include "fuzz_support.h"
#include "history.h"
#include "main.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::open_memory_store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments("record", data, size);
    fuzz::reset_option_parser();
    RecordOptions options;
    parse_record_options(arguments.count(), arguments.vector(), &options);
    for (const char* text : {options.command, options.cwd, options.hostname, options.session, options.shell}) {
        if (!arguments.holds(text)) abort();
    }
    // Store a complete row, so the blank test and the insert see the parsed texts too.
    if (options.command && options.cwd && options.hostname && options.session && options.shell) {
        sqlite3_exec(db_get_conn(), "BEGIN;", nullptr, nullptr, nullptr);
        history_record(options.command, options.cwd, options.exit_code, options.duration,
                       options.hostname, options.session, options.shell);
        sqlite3_exec(db_get_conn(), "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return 0;
}
