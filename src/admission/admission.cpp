// A verdict looks first at what costs nothing (the size, blanks), then for a key, and only
// then at the regular expressions, whose settings are read at that moment: most rows of a
// move-in or a pull are judged without a file being opened.
#include "admission/admission.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "config.h"
#include "admission/key_text.h"

namespace {

// The symbols of a key's text form.
constexpr size_t kKeySymbols = 58;

// Spaces and the control characters from tab to carriage return only: a line that ran
// nothing.
bool is_blank(std::string_view text) {
    for (unsigned char c : text) {
        if (c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    return true;
}

// What sync_key_parse reads as a symbol: digits and letters of either case but u (o, i and
// l stand for 0, 1 and 1).
bool key_symbol(char c) {
    char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z' && lower != 'u');
}

// What it passes over.
bool key_separator(char c) { return c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` can end a key: 58 symbols carry 290 bits for the key's and checksum's 288, so
// the last symbol's two low bits are zero, which leaves these eight of the alphabet
// "0123456789abcdefghjkmnpqrstvwxyz" (and o, read as 0). Three stretches in four end
// otherwise and need no parse.
bool key_end(char c) {
    char lower = static_cast<char>(c | 0x20);
    return c == '0' || c == '4' || c == '8' || lower == 'c' || lower == 'g' || lower == 'm' || lower == 'r' ||
           lower == 'w' || lower == 'o';
}

// Whether sync_key_parse takes `text` (its checksum included); the key it read is wiped.
bool parses_as_key(std::string_view text) {
    std::string ignored;
    std::optional<std::string> key = sync_key_parse(text, &ignored);
    if (!key) return false;
    sodium_memzero(key->data(), key->size());
    return true;
}

// A symbol as the parser reads it: letters in lower case, o as 0, i and l as 1. Two
// stretches of the same symbols so written are the same key or the same non-key.
char as_read(char c) {
    char lower = static_cast<char>(c | 0x20);  // digits have the bit already
    return lower == 'o' ? '0' : lower == 'i' || lower == 'l' ? '1' : lower;
}

// The last kKeySymbols symbols as read, with a rolling hash of them, and the stretches that
// were parsed already and are no key: a text that repeats itself (a flag written a thousand
// times, a line drawn with letters) is parsed once per distinct stretch, not at every symbol
// (the figures: bench/results.md, "Admission").
class KeyWindow {
public:
    // Takes the next symbol; true once the window holds kKeySymbols.
    bool push(char c) {
        char read = as_read(c);
        if (count_ >= kKeySymbols) hash_ -= static_cast<uint64_t>(static_cast<unsigned char>(symbols_[at_])) * top_;
        hash_ = hash_ * kBase + static_cast<unsigned char>(read);
        symbols_[at_] = read;
        at_ = (at_ + 1) % kKeySymbols;
        count_++;
        return count_ >= kKeySymbols;
    }
    void clear() {
        count_ = 0;
        hash_ = 0;
    }
    // Whether the window's stretch was parsed before and is no key.
    bool seen() const {
        const Tried& tried = tried_[hash_ % kTried];
        return tried.used && tried.hash == hash_ && same(tried.symbols);
    }
    void remember() {
        Tried& tried = tried_[hash_ % kTried];
        tried.used = true;
        tried.hash = hash_;
        std::copy(symbols_.begin() + at_, symbols_.end(), tried.symbols.begin());
        std::copy(symbols_.begin(), symbols_.begin() + at_, tried.symbols.begin() + (kKeySymbols - at_));
    }

private:
    static constexpr uint64_t kBase = 1099511628211ULL;
    static constexpr size_t kTried = 64;
    static constexpr uint64_t power(uint64_t base, size_t exponent) {
        uint64_t result = 1;
        for (size_t i = 0; i < exponent; i++) result *= base;
        return result;
    }
    struct Tried {
        bool used = false;
        uint64_t hash = 0;
        std::array<char, kKeySymbols> symbols{};
    };

    // The window in order, oldest symbol first, against `symbols`.
    bool same(const std::array<char, kKeySymbols>& symbols) const {
        return std::equal(symbols_.begin() + at_, symbols_.end(), symbols.begin()) &&
               std::equal(symbols_.begin(), symbols_.begin() + at_, symbols.begin() + (kKeySymbols - at_));
    }

    const uint64_t top_ = power(kBase, kKeySymbols - 1);
    std::array<char, kKeySymbols> symbols_{};
    size_t at_ = 0;  // where the next symbol goes: the oldest one once full
    size_t count_ = 0;
    uint64_t hash_ = 0;
    std::array<Tried, kTried> tried_{};
};

}  // namespace

bool admission_holds_key(std::string_view text) {
    // The places of the last kKeySymbols symbols of the current stretch of symbols and
    // separators; each stretch of exactly that many symbols, separators within it, is tried.
    std::array<size_t, kKeySymbols> places{};
    size_t symbols = 0;
    KeyWindow window;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (key_separator(c)) continue;
        if (!key_symbol(c)) {
            symbols = 0;
            window.clear();
            continue;
        }
        places[symbols % kKeySymbols] = i;
        symbols++;
        if (!window.push(c) || !key_end(c) || window.seen()) continue;
        size_t first = places[symbols % kKeySymbols];
        if (parses_as_key(text.substr(first, i + 1 - first))) return true;
        window.remember();
    }
    return false;
}

Admission::Admission(std::vector<std::string> secret_patterns, std::vector<std::string> ignore)
    : secrets_(std::in_place, std::move(secret_patterns), std::move(ignore)) {}

Admission Admission::of_settings() {
    Admission admission;
    admission.secrets_.reset();
    return admission;
}

SecretFilter& Admission::secrets() {
    if (!secrets_) {
        std::vector<std::string> problems;
        RecordSettings settings = config_load(&problems).record;
        secrets_.emplace(std::move(settings.secret_patterns), std::move(settings.ignore));
    }
    return *secrets_;
}

AdmitVerdict Admission::verdict(std::string_view command) {
    if (command.size() > kMostCommandBytes) return AdmitVerdict::kTooLong;
    if (is_blank(command)) return AdmitVerdict::kBlank;
    if (admission_holds_key(command)) return AdmitVerdict::kSyncKey;
    switch (secrets().verdict(command)) {
    case Verdict::kIgnored:
        return AdmitVerdict::kIgnored;
    case Verdict::kSecret:
        return AdmitVerdict::kSecret;
    case Verdict::kKeep:
        break;
    }
    return AdmitVerdict::kAdmit;
}
