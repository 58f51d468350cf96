// A key's text is its 32 bytes and the first 4 bytes of their BLAKE2b hash, 5 bits a symbol:
// 58 symbols, so that a key mistyped by one character fails the checksum.
#include "admission/key_text.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr size_t kChecksumBytes = 4;
constexpr size_t kGroup = 5;

// sodium_init returns 1 when the library is already up, so both entry points can call this each
// time.
bool sodium_ready() { return sodium_init() >= 0; }

// BLAKE2b mixes the output length into its state, so these four bytes differ from the start of a
// longer digest, and changing the length changes every key's text.
std::string checksum(const std::string& key) {
    unsigned char sum[kChecksumBytes];
    crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

// Gives 0 to 31, or -1 for a character outside the alphabet. strchr also matches the terminating
// zero, so without the test of c a NUL would read as 32.
int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'o') c = '0';
    if (c == 'i' || c == 'l') c = '1';
    const char* at = strchr(kAlphabet, c);
    return c != 0 && at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::string sync_key_text(const std::string& key) {
    if (!sodium_ready()) return "";
    std::string bytes = key + checksum(key);
    std::string symbols;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Used bits are never cleared: they drift off the top, and only the low `bits` bits, at
        // most 12, count.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            symbols += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // 36 bytes are 288 bits: 57 symbols take 285, and the last 3 move up by two zero bits to make
    // the 58th.
    if (bits > 0) symbols += kAlphabet[(buffer << (5 - bits)) & 31];
    std::string text;
    for (size_t i = 0; i < symbols.size(); i++) {
        if (i > 0 && i % kGroup == 0) text += '-';
        text += symbols[i];
    }
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::optional<std::string> sync_key_parse(std::string_view text, std::string* err) {
    if (!sodium_ready()) {
        *err = "libsodium could not start";
        return std::nullopt;
    }
    std::string bytes;
    uint32_t buffer = 0;
    int bits = 0;
    size_t symbols = 0;
    for (char c : text) {
        if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int value = symbol_value(c);
        if (value < 0) {
            *err = "This is not a tarvik sync key: it holds a character that no key has";
            return std::nullopt;
        }
        symbols++;
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bytes += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // Rounds up: (288 + 4) / 5 = 58.
    size_t expected = ((kSyncKeyBytes + kChecksumBytes) * 8 + 4) / 5;
    // 58 symbols bring 290 bits, and the two left over must be zero, or four different last
    // symbols would give the same key.
    bool fits = symbols == expected && bytes.size() == kSyncKeyBytes + kChecksumBytes &&
                (buffer & ((1u << bits) - 1)) == 0;
    std::string key = fits ? bytes.substr(0, kSyncKeyBytes) : "";
    // The order matters: substr throws when `bytes` is shorter than a key, and `fits` rules that
    // out first.
    if (!fits || checksum(key) != bytes.substr(kSyncKeyBytes)) {
        *err = "This is not the tarvik sync key: a character is mistyped or missing (copy it again from `tarvik sync key`)";
        sodium_memzero(bytes.data(), bytes.size());
        return std::nullopt;
    }
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}
