// The record command's option parsing on any argument vector (the input split at zero
// bytes): no memory fault, every text it keeps comes from the vector, and a complete row
// is stored.
#include "cli/cmd_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Arguments arguments("record", data, size);
    RecordArgs args = record_parse(arguments.count(), arguments.vector());
    for (const auto* text : {&args.command, &args.cwd, &args.hostname, &args.session, &args.shell}) {
        if (!arguments.holds(*text)) abort();
    }
    if (args.command && args.cwd && args.hostname && args.session && args.shell) {
        Entry entry;
        entry.command = *args.command;
        entry.cwd = *args.cwd;
        entry.hostname = *args.hostname;
        entry.session = *args.session;
        entry.shell = *args.shell;
        entry.exit_code = args.exit_code;
        entry.duration = args.duration;
        std::string err;
        if (!fuzz::memory_store().add(entry, &err)) abort();
        if (fuzz::count_rows("SELECT COUNT(*) FROM history") != 1) abort();
        fuzz::forget_rows();
    }
    return 0;
}
