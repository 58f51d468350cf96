// The sync key's text form, as a person copies it between machines: lower-case base32
// (Crockford's alphabet) of the key and a 4-byte checksum, in dash-separated groups of five.
// sync prints and reads it; admission keeps any text that reads as a key out of the history.
// It knows nothing of the key file, sealing or the server.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Bytes of a key.
constexpr size_t kSyncKeyBytes = 32;

// The key as a person copies it; empty when libsodium cannot start.
std::string sync_key_text(const std::string& key);
// The key from its text form; spaces, dashes and line breaks are ignored, letters may be
// of either case, and o/i/l are read as 0/1/1. None with `err` set ("...: a character is
// mistyped or missing") when the text is not a key or its checksum fails.
std::optional<std::string> sync_key_parse(std::string_view text, std::string* err);
