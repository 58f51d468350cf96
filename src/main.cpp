#include "main.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>

#include "db.h"
#include "history.h"
#include "hookweave.h"
#include "tui.h"
#include "utils.h"

namespace {

constexpr const char* kVersion = "0.1.0";
constexpr int kDefaultSearchLimit = 20;
constexpr int kDefaultStatsTop = 10;
constexpr int kCmdOnlyCode = 1001;

struct Text {
    char* value = nullptr;
    ~Text() { free(value); }
};

// strtol in base 10, kept to its low 32 bits.
int32_t to_int32(const char* text) {
    return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

// Runs `body` between opening and closing the store; 1 when the store cannot be opened.
template <typename Body>
int with_store(Body body) {
    if (!setup_db()) return 1;
    int status = body();
    db_close();
    return status;
}

void print_entry(const HistoryEntry* entry) {
    char when[64];
    time_t seconds = static_cast<time_t>(entry->timestamp);
    struct tm* local = localtime(&seconds);
    // A time far outside the calendar cannot be converted; show the plain seconds.
    if (!local || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local) == 0) {
        snprintf(when, sizeof when, "%" PRId64, entry->timestamp);
    }
    printf("%s | %s | %s | %dms | %s\n", when, entry->hostname, entry->cwd, entry->duration, entry->command);
}

int run_search(const SearchOptions& options) {
    if (options.interactive) {
        tui_start(&options.filter);
        return 0;
    }
    EntryList* list = search_perform(&options.filter);
    if (!list) {
        fprintf(stderr, "Search failed.\n");
        return 1;
    }
    for (int32_t i = 0; i < list->count; i++) {
        if (options.cmd_only) {
            printf("%s\n", list->items[i]->command);
        } else {
            print_entry(list->items[i]);
        }
    }
    search_free_result(list);
    return 0;
}

}  // namespace

void print_version() { printf("tarvik %s\n", kVersion); }

void print_help() {
    print_version();
    printf("Usage: tarvik [COMMAND] [OPTIONS]\n\n");
    printf("Commands:\n");
    printf("  search   Search history (default)\n");
    printf("  import   Import history from shell file\n");
    printf("  list     List history entries\n");
    printf("  stats    Show statistics\n");
    printf("  delete   Delete entries\n");
    printf("  init     Generate shell integration code\n");
    printf("  config   Manage configuration\n");
    printf("  help     Show this help\n");
    printf("  version  Show version\n");
}

bool setup_db() {
    Text directory{get_data_dir()};
    if (!ensure_directory_exists(directory.value)) {
        fprintf(stderr, "Failed to create data directory: %s\n", directory.value ? directory.value : "");
        return false;
    }
    Text path{join_path(directory.value, "history.db")};
    if (!path.value) return false;
    return db_init(path.value);
}

void parse_record_options(int argc, char** argv, RecordOptions* options) {
    static const struct option long_options[] = {
        {"command", required_argument, nullptr, 'c'},
        {"cwd", required_argument, nullptr, 'w'},
        {"exit-code", required_argument, nullptr, 'e'},
        {"duration", required_argument, nullptr, 'd'},
        {"hostname", required_argument, nullptr, 'H'},
        {"session", required_argument, nullptr, 's'},
        {"shell", required_argument, nullptr, 'S'},
        {nullptr, 0, nullptr, 0},
    };
    *options = RecordOptions{};
    optind = 1;
    int code;
    while ((code = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (code) {
        case 'c': options->command = optarg; break;
        case 'w': options->cwd = optarg; break;
        case 'e': options->exit_code = to_int32(optarg); break;
        case 'd': options->duration = to_int32(optarg); break;
        case 'H': options->hostname = optarg; break;
        case 's': options->session = optarg; break;
        case 'S': options->shell = optarg; break;
        default: break;
        }
    }
}

void parse_search_options(int argc, char** argv, SearchOptions* options) {
    static const struct option long_options[] = {
        {"interactive", no_argument, nullptr, 'i'},
        {"exit", required_argument, nullptr, 'e'},
        {"cwd", required_argument, nullptr, 'c'},
        {"host", required_argument, nullptr, 'h'},
        {"session", required_argument, nullptr, 's'},
        {"limit", required_argument, nullptr, 'l'},
        {"reverse", no_argument, nullptr, 'r'},
        {"cmd-only", no_argument, nullptr, kCmdOnlyCode},
        {nullptr, 0, nullptr, 0},
    };
    *options = SearchOptions{};
    options->filter.exit_code = -1;
    options->filter.limit = kDefaultSearchLimit;
    optind = 1;
    int code;
    while ((code = getopt_long(argc, argv, "ie:c:h:s:l:r", long_options, nullptr)) != -1) {
        switch (code) {
        case 'i': options->interactive = true; break;
        case 'e': options->filter.exit_code = to_int32(optarg); break;
        case 'c': options->filter.cwd = optarg; break;
        case 'h': options->filter.hostname = optarg; break;
        case 's': options->filter.session = optarg; break;
        case 'l': options->filter.limit = to_int32(optarg); break;
        case 'r': options->filter.reverse = true; break;
        case kCmdOnlyCode: options->cmd_only = true; break;
        default: break;
        }
    }
    if (optind < argc) options->filter.query = argv[optind];
}

int cmd_search(int argc, char** argv) {
    return with_store([&] {
        SearchOptions options;
        parse_search_options(argc, argv, &options);
        return run_search(options);
    });
}

int cmd_record(int argc, char** argv) {
    return with_store([&] {
        RecordOptions options;
        parse_record_options(argc, argv, &options);
        if (options.command && options.cwd) {
            history_record(options.command, options.cwd, options.exit_code, options.duration,
                           options.hostname, options.session, options.shell);
        }
        return 0;
    });
}

int cmd_import(int argc, char** argv) {
    return with_store([&] {
        history_import(argc > 1 ? argv[1] : "auto");
        return 0;
    });
}

int cmd_stats(int argc, char** argv) {
    return with_store([&] {
        static const struct option long_options[] = {
            {"top", required_argument, nullptr, 't'},
            {nullptr, 0, nullptr, 0},
        };
        int32_t top = kDefaultStatsTop;
        optind = 1;
        int code;
        while ((code = getopt_long(argc, argv, "t:", long_options, nullptr)) != -1) {
            if (code == 't') top = to_int32(optarg);
        }
        history_stats(top);
        return 0;
    });
}

int cmd_init(int argc, char** argv) {
    if (argc < 2) {
        printf("Usage: tarvik init [bash|zsh|fish]\n");
        return 1;
    }
    if (hookweave_init(argv[1])) return 0;
    fprintf(stderr, "Unsupported shell: %s. Supported: bash, zsh, fish\n", argv[1]);
    return 1;
}

int cmd_list() {
    return with_store([] {
        printf("List command not implemented yet.\n");
        return 0;
    });
}

int cmd_delete() {
    return with_store([] {
        printf("Delete command not implemented yet.\n");
        return 0;
    });
}

int cmd_config() {
    printf("Config command not implemented yet.\n");
    return 0;
}

int tarvik_main(int argc, char** argv) {
    if (argc < 2) return cmd_search(argc, argv);
    const char* word = argv[1];
    auto is = [word](const char* name) { return strcmp(word, name) == 0; };
    if (is("search")) return cmd_search(argc - 1, argv + 1);
    if (is("import")) return cmd_import(argc - 1, argv + 1);
    if (is("list")) return cmd_list();
    if (is("stats")) return cmd_stats(argc - 1, argv + 1);
    if (is("delete")) return cmd_delete();
    if (is("init")) return cmd_init(argc - 1, argv + 1);
    if (is("config")) return cmd_config();
    if (is("record")) return cmd_record(argc - 1, argv + 1);
    if (is("help") || is("--help") || is("-h")) {
        print_help();
        return 0;
    }
    if (is("version") || is("--version") || is("-v")) {
        print_version();
        return 0;
    }
    if (word[0] == '-') return cmd_search(argc, argv);
    fprintf(stderr, "Unknown command: %s\n", word);
    print_help();
    return 1;
}

#ifndef TARVIK_NO_MAIN
int main(int argc, char** argv) { return tarvik_main(argc, argv); }
#endif
