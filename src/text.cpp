// A character is what text_char_length steps over, and nothing else steps: the picker's
// cursor, the drawing of a row and the marking of a text all agree on where characters
// begin, so a mark never stands for half a character and no cut splits one.
#include "text.h"

#include "utils.h"

namespace {

constexpr int32_t kFirstPrintableAscii = 0x20;
constexpr int32_t kDelete = 0x7f;
constexpr int32_t kLastC1 = 0x9f;

// The length of the sequence a lead byte announces when it may start a well-formed one.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 1;
}

bool is_control(int32_t code) {
    return (code >= 0 && code < kFirstPrintableAscii) || (code >= kDelete && code <= kLastC1);
}

void append_marks(std::string* out, std::string_view bytes) {
    for (char byte : bytes) *out += text_byte_mark(static_cast<unsigned char>(byte));
}

}  // namespace

size_t text_char_length(std::string_view text, size_t at, TextMode mode) {
    if (at >= text.size()) return 0;
    if (mode == TextMode::kBytes) return 1;
    size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (length > 1 && length <= text.size() - at && utf8_valid(text.substr(at, length))) return length;
    return 1;
}

int32_t text_code_point(std::string_view text, size_t at, TextMode mode) {
    size_t length = text_char_length(text, at, mode);
    if (length == 0) return -1;
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead < 0x80 ? lead : -1;
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; k++) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
    return static_cast<int32_t>(code);
}

std::string text_from_code_point(uint32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        if (code >= 0xd800 && code <= 0xdfff) return out;
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code <= 0x10ffff) {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    return out;
}

std::string text_byte_mark(unsigned char byte) {
    std::string mark;
    if (byte >= 0x80) {
        mark += "M-";
        byte &= 0x7f;
    }
    if (byte < kFirstPrintableAscii) {
        mark += '^';
        mark += static_cast<char>(byte + '@');
    } else if (byte == kDelete) {
        mark += "^?";
    } else {
        mark += static_cast<char>(byte);
    }
    return mark;
}

std::string text_marked(std::string_view text, TextMode mode) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t length = text_char_length(text, at, mode);
        std::string_view character = text.substr(at, length);
        int32_t code = text_code_point(text, at, mode);
        // Under kBytes every byte is a character of an 8-bit set, 0x80 to 0x9f its C1 controls.
        if (mode == TextMode::kBytes && code < 0) code = static_cast<unsigned char>(text[at]);
        if (code < 0 || is_control(code)) {
            append_marks(&shown, character);
        } else {
            shown += character;
        }
        at += length;
    }
    return shown;
}
