// Each machine's changes as a chain: a change (a row, or the deletion of a row) is sealed
// with its machine, its number in that machine's chain, its kind, the row's global id and
// the authenticator of the machine's change before it as associated data, and padded to a
// coarse size bucket. This module seals and opens changes and judges one change against
// the head of its machine's chain; it knows nothing of the server or the store.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bytes of a machine's id and of a change's authenticator (its AEAD tag, the link the
// next change of its machine names).
constexpr size_t kMachineBytes = 16;
constexpr size_t kLinkBytes = 16;

enum class ChangeKind : int { kRow = 1, kDeletion = 2 };

// A change as the server holds it: all but `sealed` in the clear. A row's change whose
// row was deleted keeps only its last kLinkBytes (an emptied change), so that the chain
// through it stays verifiable.
struct SyncChange {
    int64_t seq = 0;        // the server's order
    std::string machine;    // kMachineBytes
    int64_t number = 0;     // 1, 2, ... in its machine's chain
    int kind = 0;           // ChangeKind
    std::string id;         // the row's global id
    std::string prev;       // the link of the machine's change before (zeros before the first)
    std::string sealed;
    bool sealed_null = false;  // no sealed bytes at all (never made by tarvik)
};

// The size a sealed change of `bytes` bytes is padded to: the next multiple of 64 up to
// 1 KiB, then the next power of two.
size_t sync_bucket(size_t bytes);

// Seals `body` (a row's encoding, or empty for a deletion) made at `made_at` (seconds) into
// change->sealed, under `key`, bound to the change's other fields.
void sync_change_seal(const std::string& key, int64_t made_at, std::string_view body, SyncChange* change);
// The body and time sealed in `change`; none when it does not open under `key` with its
// fields as they stand.
std::optional<std::string> sync_change_open(const std::string& key, const SyncChange& change, int64_t* made_at);
// The change's link (its last kLinkBytes), "" when it has fewer.
std::string sync_change_link(const SyncChange& change);
// Whether the change is a row's change emptied by a deletion.
bool sync_change_emptied(const SyncChange& change);

// The newest change of a machine's chain that this machine accepted.
struct ChainHead {
    int64_t number = 0;
    std::string link;  // "" before the first change
};
// The link that the first change of a chain names.
std::string sync_chain_start();

// What a change is against the head of its machine's chain.
enum class ChainVerdict {
    kNext,      // the change after the head, following it
    kSeen,      // a number the chain has passed, or the head itself again: a replay
    kFork,      // another change with the head's number, or one that follows another change
    kGap,       // a number beyond the next: changes between are missing (or come later)
    kAltered,   // the next number, but it does not open (changed, unsealed, or another key)
};
// Judges `change` against `head`, opening it (the body into `body`, its time into
// `made_at`) when it is the next. An emptied change is the next only when `deleted` says
// its id was deleted by a sealed deletion.
ChainVerdict sync_chain_judge(const std::string& key, const ChainHead& head, const SyncChange& change,
                              bool deleted, std::string* body, int64_t* made_at);
