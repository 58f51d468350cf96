// A sealed change is nonce (24 bytes), then the AEAD ciphertext of: its time (8 bytes),
// the body's length (4), the body, zeros up to the bucket; then the 16-byte tag, which is
// the change's link. The associated data holds every field the server keeps in the clear,
// so that none of them can be changed, and the previous change's link, so that a change
// opens only in its place in its machine's chain.
#include "sync/sync_chain.h"

#include <sodium.h>

namespace {

// Seals one machine's changes into padded ciphertexts and judges incoming ones against the newest
// change accepted from that machine. Sealing and opening both build the associated data from the
// change's clear fields, so the two must agree on it byte for byte. The judge sorts a change by
// its number first, then by the link it names, and decrypts it last. No state is kept here: the
// head comes in as const, and moving it forward is left to the caller.
constexpr std::string_view kContext = "tarvik change 2";
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kHeader = 8 + 4;

void put_le(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t get_le(std::string_view bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; i++) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Fixes the lengths of machine and prev, which associated() joins without a length of their own;
// without this check, bytes could shift between machine and number and still give the same
// associated data.
bool well_formed(const SyncChange& change) {
    return change.machine.size() == kMachineBytes && change.prev.size() == kLinkBytes && change.number > 0 &&
           (change.kind == static_cast<int>(ChangeKind::kRow) || change.kind == static_cast<int>(ChangeKind::kDeletion));
}

std::string associated(const SyncChange& change) {
    std::string ad(kContext);
    ad += change.machine;
    put_le(&ad, static_cast<uint64_t>(change.number), 8);
    ad.push_back(static_cast<char>(change.kind));
    // The id is the one part whose length well_formed() leaves open, so its length goes in front
    // and marks where the id ends and prev begins.
    put_le(&ad, change.id.size(), 4);
    ad += change.id;
    ad += change.prev;
    return ad;
}

}  // namespace

size_t sync_bucket(size_t bytes) {
    // A 100-byte body makes 24 + 12 + 100 + 16 = 152 bytes sealed and is padded to 192; 1024 stays
    // 1024, while 1025 falls through to the doubling and becomes 2048.
    if (bytes <= 1024) return (bytes + 63) / 64 * 64;
    size_t size = 2048;
    while (size < bytes) size *= 2;
    return size;
}

void sync_change_seal(const std::string& key, int64_t made_at, std::string_view body, SyncChange* change) {
    std::string plain;
    size_t total = sync_bucket(kNonce + kHeader + body.size() + kTag);
    plain.reserve(total - kNonce - kTag);
    put_le(&plain, static_cast<uint64_t>(made_at), 8);
    put_le(&plain, body.size(), 4);
    plain += body;
    plain.resize(total - kNonce - kTag, '\0');
    // machine, number, kind, id and prev must hold their final values by now: a change to one of
    // them afterwards keeps the result from opening.
    std::string ad = associated(*change);
    std::string& sealed = change->sealed;
    sealed.assign(total, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // Drawn anew for each seal and stored in front, because a nonce repeated under one key breaks
    // the cipher.
    randombytes_buf(out, kNonce);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonce, &length,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                               out, reinterpret_cast<const unsigned char*>(key.data()));
    sodium_memzero(plain.data(), plain.size());
    change->sealed_null = false;
}

std::optional<std::string> sync_change_open(const std::string& key, const SyncChange& change, int64_t* made_at) {
    const std::string& sealed = change.sealed;
    // The minimum of 52 bytes keeps the subtractions below from wrapping. An emptied change has 16
    // and so never opens here.
    if (change.sealed_null || !well_formed(change) || sealed.size() < kNonce + kHeader + kTag) return std::nullopt;
    std::string ad = associated(change);
    std::string plain(sealed.size() - kNonce - kTag, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   in + kNonce, sealed.size() - kNonce,
                                                   reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in,
                                                   reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        return std::nullopt;
    }
    uint64_t size = get_le(plain, 8, 4);
    // The stored length is held to the bytes after the header; what lies beyond it is padding and
    // is dropped.
    if (size > plain.size() - kHeader) return std::nullopt;
    *made_at = static_cast<int64_t>(get_le(plain, 0, 8));
    std::string body = plain.substr(kHeader, size);
    sodium_memzero(plain.data(), plain.size());
    return body;
}

std::string sync_change_link(const SyncChange& change) {
    // An emptied change is nothing but its link, so the next change's prev still matches after the
    // emptying.
    if (change.sealed_null || change.sealed.size() < kLinkBytes) return "";
    return change.sealed.substr(change.sealed.size() - kLinkBytes);
}

bool sync_change_emptied(const SyncChange& change) {
    return !change.sealed_null && change.kind == static_cast<int>(ChangeKind::kRow) &&
           change.sealed.size() == kLinkBytes;
}

std::string sync_chain_start() { return std::string(kLinkBytes, '\0'); }

ChainVerdict sync_chain_judge(const std::string& key, const ChainHead& head, const SyncChange& change,
                              bool deleted, std::string* body, int64_t* made_at) {
    // The head of an empty chain has "" as its link while a first change names zeros; this makes
    // the two comparable.
    std::string head_link = head.number == 0 ? sync_chain_start() : head.link;
    // With the head at 5, change 4 is seen, 5 is compared by its link, 7 is a gap, and just 6
    // reaches the checks below.
    if (change.number < head.number) return ChainVerdict::kSeen;
    if (change.number == head.number) {
        return sync_change_link(change) == head_link ? ChainVerdict::kSeen : ChainVerdict::kFork;
    }
    if (change.number > head.number + 1) return ChainVerdict::kGap;
    if (!well_formed(change)) return ChainVerdict::kAltered;
    if (change.prev != head_link) {
        // A change that opens where it says it stands follows another change of this
        // number: the machine's chain was split (or the server shows another branch).
        int64_t ignored = 0;
        return sync_change_open(key, change, &ignored) ? ChainVerdict::kFork : ChainVerdict::kAltered;
    }
    // An emptied change has nothing left to decrypt, so the caller's deleted flag decides. This
    // must come before the opening, which would refuse its 16 bytes.
    if (sync_change_emptied(change)) {
        if (!deleted) return ChainVerdict::kAltered;
        body->clear();
        *made_at = 0;
        return ChainVerdict::kNext;
    }
    // body and made_at are written just when the verdict is kNext; with another verdict they keep
    // what the caller put there.
    std::optional<std::string> opened = sync_change_open(key, change, made_at);
    if (!opened) return ChainVerdict::kAltered;
    *body = std::move(*opened);
    return ChainVerdict::kNext;
}
