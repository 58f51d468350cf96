// The cost of admission's verdict on every line of a history file (the import bench's, by
// default), beside the secret rules alone that an import ran before it, and on the largest
// command of random base32, where every stretch is a candidate key.
// Usage: admission_bench [HISTORY]   (default: bench/cache/import/bash_history_1000000)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "admission/admission.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "bench/cache/import/bash_history_1000000";
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    if (lines.empty()) {
        fprintf(stderr, "No commands in %s (run bench/import_bench.sh once to make it)\n", path.c_str());
        return 1;
    }
    for (int round = 0; round < 3; round++) {
        SecretFilter filter;
        auto start = std::chrono::steady_clock::now();
        size_t secrets = 0;
        for (const std::string& line : lines) secrets += filter.verdict(line) != Verdict::kKeep;
        double secrets_ms = ms_since(start);
        Admission admission;
        start = std::chrono::steady_clock::now();
        size_t out = 0;
        for (const std::string& line : lines) out += !admission.admits(line);
        double admission_ms = ms_since(start);
        start = std::chrono::steady_clock::now();
        size_t keys = 0;
        for (const std::string& line : lines) keys += admission_holds_key(line);
        printf("%zu commands: secret rules %.0f ms (%zu out), admission %.0f ms (%zu out), key scan %.0f ms (%zu)\n",
               lines.size(), secrets_ms, secrets, admission_ms, out, ms_since(start), keys);
    }
    std::mt19937 random(7);
    const char* alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
    std::string text;
    while (text.size() < kMostCommandBytes) text += alphabet[random() % 32];
    auto start = std::chrono::steady_clock::now();
    bool held = admission_holds_key(text);
    printf("1 MiB of random base32: %s, %.0f ms\n", held ? "a key" : "no key", ms_since(start));
    return 0;
}
