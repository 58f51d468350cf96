// A sealed value is nonce (24 bytes) then the AEAD ciphertext with its 16-byte tag; the
// associated data (a row's global id) is bound to it, so a ciphertext moved to another id
// on the server does not open. Nothing here prints, and no key byte leaves the functions
// but through the text form and the key file.
#include "sync/sync_seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils.h"

namespace {

// Makes, loads and stores the sync key, seals and opens byte strings under it, and turns a history
// entry into bytes and back. An entry is encoded first and the bytes sealed afterwards; on the way
// back they are opened, then decoded. The encoding starts with this format number and has no field
// names, so encoder and decoder must keep the same order and widths. Key material held in
// temporary buffers while the key file is read or written is wiped after use.
constexpr unsigned char kRowFormat = 1;

// sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so repeated
// calls are fine.
bool sodium_ready() { return sodium_init() >= 0; }

// Lowest byte first whatever the machine's own order: 258 is written as 02 01 00 00. Reader::u32
// reverses it.
void put_u32(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string* out, uint64_t value) {
    for (int i = 0; i < 8; i++) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A cursor over encoded bytes whose reads return false when too little is left. at_ never passes
// the end, so size minus at_ cannot wrap. It holds a view, so the bytes must outlive it.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool u64(uint64_t* value) {
        if (bytes_.size() - at_ < 8) return false;
        *value = 0;
        for (int i = 0; i < 8; i++) *value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
        return true;
    }
    bool u32(uint32_t* value) {
        if (bytes_.size() - at_ < 4) return false;
        *value = 0;
        for (int i = 0; i < 4; i++) *value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[at_++])) << (8 * i);
        return true;
    }
    // The announced size is compared with what is left before anything is copied, so a huge length
    // fails without an allocation.
    bool text(std::string* value) {
        uint32_t size = 0;
        if (!u32(&size) || bytes_.size() - at_ < size) return false;
        value->assign(bytes_.substr(at_, size));
        at_ += size;
        return true;
    }
    bool byte(unsigned char* value) {
        if (at_ >= bytes_.size()) return false;
        *value = static_cast<unsigned char>(bytes_[at_++]);
        return true;
    }
    // Lets the decoder reject bytes left over after the last field.
    bool done() const { return at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

}  // namespace

std::string sync_key_generate() {
    // An empty string tells the caller that libsodium could not start and that there is no key.
    if (!sodium_ready()) return "";
    std::string key(kSyncKeyBytes, '\0');
    crypto_aead_xchacha20poly1305_ietf_keygen(reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

std::optional<std::string> sync_key_load(const std::string& path, std::string* err) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the file type check then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = errno == ENOENT ? "There is no sync key on this machine (" + path +
                                     "): run `tarvik sync init` on the first machine, or `tarvik sync key --set` "
                                     "with the key of a machine that syncs"
                               : "The sync key " + path + " cannot be read: " + strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::string problem;
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read. Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
    if (fstat(fd, &info) != 0) problem = strerror(errno);
    else if (!S_ISREG(info.st_mode)) problem = "it is not a regular file";
    else if (info.st_uid != geteuid()) problem = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    else if (info.st_mode & 077) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        problem = std::string("others may read it (mode ") + mode + "); make it yours alone: chmod 600 " + path;
    }
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    // A file with a problem is not read at all, and reading ends once 4096 bytes are held, so that
    // a large file is not taken in whole.
    while (problem.empty() && (got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096) {
        text.append(buffer, static_cast<size_t>(got));
    }
    sodium_memzero(buffer, sizeof buffer);
    close(fd);
    if (!problem.empty()) {
        *err = "Refusing the sync key " + path + ": " + problem;
        return std::nullopt;
    }
    std::string reason;
    std::optional<std::string> key = sync_key_parse(text, &reason);
    // sync_key_parse() has to run first, as this wipes the text it reads.
    sodium_memzero(text.data(), text.size());
    if (!key) *err = "The sync key " + path + " does not hold a key: " + reason;
    return key;
}

bool sync_key_save(const std::string& path, const std::string& key, std::string* err) {
    std::string temporary = path + ".new";
    // Removes what an interrupted save may have left, which would make O_EXCL fail below.
    unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = "Cannot write the sync key " + temporary + ": " + strerror(errno);
        return false;
    }
    // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
    fchmod(fd, 0600);
    std::string text = sync_key_text(key) + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sodium_memzero(text.data(), text.size());
    // fsync stands before the && so that it runs even after a failed write. The data must reach
    // the disk before the rename, or a crash could leave the final name on an incomplete file.
    written = fsync(fd) == 0 && written;
    close(fd);
    // The rename replaces the old key in one step, so path holds either the old key or the new
    // one. It is skipped after a failed write, and then the old key stays.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *err = "Cannot write the sync key " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string sync_seal(const std::string& key, std::string_view associated, std::string_view plain) {
    // Room for nonce, ciphertext and tag: 5 bytes of plain text take 24 + 5 + 16 = 45.
    std::string sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                           crypto_aead_xchacha20poly1305_ietf_ABYTES,
                       '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A fresh random nonce for each value; it needs no secrecy and travels in front, where
    // sync_open() finds it.
    randombytes_buf(out, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &length, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr, out,
        reinterpret_cast<const unsigned char*>(key.data()));
    sealed.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + length);
    return sealed;
}

std::optional<std::string> sync_open(const std::string& key, std::string_view associated, std::string_view sealed) {
    constexpr size_t kOverhead = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // A value of exactly 40 bytes is allowed and opens to an empty string; a shorter one would
    // make the size below wrap.
    if (key.size() != kSyncKeyBytes || sealed.size() < kOverhead) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(sealed.size() - kOverhead, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
            in + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), in,
            reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        // A wrong key, altered bytes and a different associated string all end here, and the
        // caller cannot tell them apart.
        return std::nullopt;
    }
    plain.resize(length);
    return plain;
}

std::string sync_row_encode(const Entry& entry, int64_t order_in_second) {
    std::string out;
    // The fixed parts take 1 + 6 * 4 + 24 = 49 bytes, which leaves 15 of the 64 for username and
    // shell; longer ones just make the string grow.
    out.reserve(64 + entry.command.size() + entry.cwd.size() + entry.hostname.size() + entry.session.size());
    out.push_back(static_cast<char>(kRowFormat));
    for (const std::string* text :
         {&entry.command, &entry.cwd, &entry.hostname, &entry.username, &entry.shell, &entry.session}) {
        // The length in front lets a field hold any bytes, newlines and zeros included, without
        // escaping.
        put_u32(&out, static_cast<uint32_t>(text->size()));
        out += *text;
    }
    put_u64(&out, static_cast<uint64_t>(entry.timestamp));
    put_u64(&out, static_cast<uint64_t>(order_in_second));
    // A negative number keeps its bits: -1 is written as four FF bytes, and the decoder's cast
    // through int32_t gives -1 again.
    put_u32(&out, static_cast<uint32_t>(entry.exit_code));
    put_u32(&out, static_cast<uint32_t>(entry.duration));
    return out;
}

// Fields are written into entry as they are read, so after a false return it may be partly filled
// and must not be used.
bool sync_row_decode(std::string_view bytes, Entry* entry) {
    Reader reader(bytes);
    unsigned char format = 0;
    if (!reader.byte(&format) || format != kRowFormat) return false;
    for (std::string* text :
         {&entry->command, &entry->cwd, &entry->hostname, &entry->username, &entry->shell, &entry->session}) {
        if (!reader.text(text)) return false;
    }
    uint64_t seconds = 0, order = 0;
    uint32_t exit_code = 0, duration = 0;
    if (!reader.u64(&seconds) || !reader.u64(&order) || !reader.u32(&exit_code) || !reader.u32(&duration) ||
        !reader.done()) {
        return false;
    }
    entry->timestamp = static_cast<int64_t>(seconds);
    entry->exit_code = static_cast<int32_t>(exit_code);
    entry->duration = static_cast<int32_t>(duration);
    // The store makes the order key (seconds, micros * 1000 + sequence) from the end time
    // and the sequence: these give back exactly the key that was sealed.
    auto in_second = static_cast<int64_t>(order);
    // With timestamp 100 and order 123456007, ended_us becomes 100 * 1000000 + 123456 = 100123456
    // and seq becomes 7. An order of 0 or less, or of a full second or more, cannot be split this
    // way and leaves both at 0.
    if (in_second <= 0 || in_second >= 1000000LL * 1000) {
        entry->ended_us = 0;
        entry->seq = 0;
    } else {
        entry->ended_us = entry->timestamp * 1000000 + in_second / 1000;
        entry->seq = in_second % 1000;
    }
    return true;
}

std::string sync_hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // unsigned char matters here: as a negative char, a byte from 0x80 up would index before the
    // table. The byte 0x2f gives "2f", its high half first.
    for (unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 15];
    }
    return text;
}
