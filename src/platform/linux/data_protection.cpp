// The per-user protection on Linux: AES-256-GCM under a 32-byte key kept in a file only the
// user can read. It keeps the secret from other users and from copies of the database; it does
// not keep it from root or from the user's own processes, as no per-user scheme can.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/data_protection.hpp"

namespace corvantide::platform {
namespace {

using core::Error;
using core::Result;

// The three sizes fix the stored layout of nonce, ciphertext and tag, and the length a key file
// must have, so changing one makes existing values or key files unusable.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyFile = "secret.key";
// Binds every protected text to this use and version.
constexpr std::string_view kAad = "corvantide-secret|v1";

using Key = std::array<unsigned char, kKeySize>;

// Reads errno, so call it before anything else can change it.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
    // Four characters for each three bytes begun: 33 bytes give 44. EVP_EncodeBlock also writes a
    // closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked first and only
    // exact text is taken.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::vector<unsigned char> out(3 * text.size() / 4);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.ends_with("==")) {
        // "TQ==" decodes to 3 bytes, of which 1 is kept. The text has at least 4 characters here
        // and so gives at least 3 bytes, which keeps the subtraction from going below zero.
        size -= 2;
    } else if (text.ends_with("=")) {
        size -= 1;
    }
    out.resize(size);
    return out;
}

// Keeps one user's key and seals texts with it. The first call that needs the key loads it and
// later calls use the copy in memory; a sealed text is the prefix followed by the base64 of nonce,
// ciphertext and tag.
class UserDataProtection final : public core::DataProtection {
public:
    explicit UserDataProtection(std::filesystem::path dir) : dir_(std::move(dir)) {}

    Result<std::string> protect(std::string_view plain) override {
        auto key = load_key(true);
        if (!key) return std::unexpected(std::move(key.error()));
        // A fresh nonce for each text: GCM loses both secrecy and authenticity when one repeats
        // under the same key.
        std::array<unsigned char, kNonceSize> nonce{};
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            return core::fail("no random bytes for the nonce");
        }
        // GCM's ciphertext is as long as the text, so 5 bytes of text make 12 + 5 + 16 = 33.
        std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
        std::memcpy(out.data(), nonce.data(), kNonceSize);
        auto* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return core::fail("cipher context unavailable");
        int len = 0;
        int total = 0;
        // One chain instead of early returns, so that the context is freed on failure too. The
        // nonce length has to be set before the nonce is given, and the update with no output
        // buffer feeds kAad into the tag before any text.
        bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key->data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                    static_cast<int>(kAad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len,
                                    reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1;
        total = len;
        ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + total, &len) == 1;
        total += len;
        // The tag exists only after the final step.
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + total) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return core::fail("encryption failed");
        return std::string(core::kProtectedPrefix) + base64_encode(out.data(), out.size());
    }

    Result<std::string> unprotect(std::string_view protected_text) override {
        if (!core::is_protected(protected_text)) return core::fail("not a protected value");
        auto raw = base64_decode(protected_text.substr(core::kProtectedPrefix.size()));
        // 28 bytes are the least: nonce and tag around an empty text.
        if (!raw || raw->size() < kNonceSize + kTagSize) return core::fail("damaged protected value");
        // No key is created here: a new one could not open a text sealed earlier.
        auto key = load_key(false);
        if (!key) return std::unexpected(std::move(key.error()));
        const std::size_t text_size = raw->size() - kNonceSize - kTagSize;
        std::string plain(text_size, '\0');
        auto* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return core::fail("cipher context unavailable");
        int len = 0;
        unsigned char* tag = raw->data() + kNonceSize + text_size;
        // The same order as in protect, with the same kAad, or the tag will not match. The tag is
        // set before the final step, which is where it is checked.
        bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), raw->data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                    static_cast<int>(kAad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, raw->data() + kNonceSize,
                                    static_cast<int>(text_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
        int final_len = 0;
        ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            // The update may already have written unverified text into plain, so a failure wipes
            // it and returns none of it.
            OPENSSL_cleanse(plain.data(), plain.size());
            return core::fail("protected value does not open with this user's key");
        }
        return plain;
    }

private:
    // The key, created when `create` and absent. Refuses a key file that others could read or
    // that is not ours, since a key anyone can read protects nothing.
    Result<Key> load_key(bool create) {
        // Held across reading and creating, so threads sharing this object load the key once. A
        // failure is not cached and the next call tries again; a key file changed after a
        // successful load goes unnoticed by this object.
        std::lock_guard lock(mutex_);
        if (cached_) return *cached_;
        if (dir_.empty()) return core::fail("no directory for the secret key");
        auto dir = open_key_dir(create);
        if (!dir) return std::unexpected(std::move(dir.error()));
        const auto path = dir_ / kKeyFile;
        auto key = read_key(dir->get(), path);
        // Only a missing file leads to a new key. A refused one keeps its error, since texts
        // sealed under a replaced key could no longer be opened.
        if (!key && create && errno == ENOENT) key = create_key(dir->get(), path);
        if (key) cached_ = *key;
        return key;
    }

    // The key directory, created when `create` and absent, and narrowed to its owner. A link in its
    // place is refused, not followed: the key would be written, and the link's target narrowed,
    // wherever the link points. So is a directory of another user.
    Result<core::UniqueFd> open_key_dir(bool create) {
        if (create) {
            std::error_code ec;
            if (const auto parent = dir_.parent_path(); !parent.empty()) {
                // Missing parents get the usual permissions; just the last directory is made
                // private.
                std::filesystem::create_directories(parent, ec);
                if (ec) return core::fail(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
            }
            // An existing entry is accepted for now; the open and fstat below decide whether it
            // will do.
            if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
                return core::fail(errno_text("cannot create key directory", dir_));
            }
        }
        errno = 0;
        core::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            // The directory's name is a link (or another kind of file) rather than a directory.
            if (errno == ELOOP || errno == ENOTDIR) {
                errno = EPERM;
                return core::fail(
                    fmt::format("key directory {} refused: it must be a directory, not a link", dir_.string()));
            }
            return core::fail(errno_text("cannot open key directory", dir_));
        }
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return core::fail(errno_text("cannot inspect key directory", dir_));
        if (st.st_uid != ::geteuid()) {
            errno = EPERM;
            return core::fail(fmt::format("key directory {} refused: it belongs to another user", dir_.string()));
        }
        // 077 covers the bits of group and others: 0750 leaves 050 and is narrowed to 0700.
        if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
            return core::fail(errno_text("cannot make key directory private", dir_));
        }
        return fd;
    }

    Result<Key> read_key(int dir_fd, const std::filesystem::path& path) {
        // load_key looks at errno after a failure here, so an old ENOENT must not linger.
        errno = 0;
        const core::UniqueFd fd(::openat(dir_fd, std::string(kKeyFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return core::fail(errno_text("cannot open secret key", path));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return core::fail(errno_text("cannot inspect secret key", path));
        // A key file open to others is refused, not narrowed like the directory, since the key may
        // already have been read: 0644 leaves 044 and fails.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
            st.st_size != static_cast<off_t>(kKeySize)) {
            errno = EPERM;
            return core::fail(
                fmt::format("secret key {} refused: it must be a regular file of {} bytes, "
                            "owned by this user and readable by nobody else",
                            path.string(), kKeySize));
        }
        Key key{};
        if (core::read_full(fd.get(), key.data(), kKeySize) != static_cast<ssize_t>(kKeySize)) {
            return core::fail(errno_text("cannot read secret key", path));
        }
        return key;
    }

    Result<Key> create_key(int dir_fd, const std::filesystem::path& path) {
        Key key{};
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return core::fail("no random bytes for the key");
        // Written under a private name and linked into place, so that a reader never sees half a
        // key and two processes creating it at once end up with the same one.
        const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
        if (auto written = core::write_file_atomic(path, bytes, core::WriteOptions{.mode = 0600, .replace = false});
            !written) {
            // Another process installed its key first: this one is dropped and that one read, with
            // the same checks.
            if (errno == EEXIST) return read_key(dir_fd, path);
            return core::fail(fmt::format("cannot install secret key {}", written.error().message()));
        }
        return key;
    }

    const std::filesystem::path dir_;
    std::mutex mutex_;
    std::optional<Key> cached_;
};

}  // namespace

// Touches no file; a bad directory shows up as an error of the first protect or unprotect.
std::shared_ptr<core::DataProtection> make_user_data_protection(std::filesystem::path key_dir) {
    return std::make_shared<UserDataProtection>(std::move(key_dir));
}

std::filesystem::path default_secret_dir() {
    // A relative or empty value is passed over for HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "corvantide";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".config" / "corvantide";
    }
    // With neither variable usable, load_key turns the empty path into an error instead of putting
    // a key in the working directory.
    return {};
}

}  // namespace corvantide::platform
