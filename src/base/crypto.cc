/*
 * Hashing, HMAC, AES-128-CBC, base64 and random data, built on OpenSSL's EVP and RAND interfaces
 * and passed around as byte strings. Digest algorithms and a prepared HMAC context are set up at
 * first use and shared by later calls, while working state belongs to each call or Sha256 object.
 * Failures take two routes: hashing, HMAC and the random source throw Fault, whereas AES and
 * base64 decoding return nullopt, since bad input can cause those.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base.h"

namespace base {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Digests fetched once: OpenSSL 3 looks a built-in one such as EVP_sha256() up again on every use,
// which shows on a command's path after an idle spell.
const EVP_MD* sha256Digest() {
    // Initialisation of a function-local static runs once even when threads race here, and the
    // digest is kept for the life of the process.
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_MD* md5Digest() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

// Each HMAC starts from a copy of one context made at first use, for the same reason.
const EVP_MAC_CTX* hmacSha256Context() {
    // This context holds the digest choice but no key. It must stay that way: callers duplicate it
    // and key the copy, so no call's key or partial input reaches another. If setup fails, the
    // null is kept and hmacSha256Hex throws on it.
    static EVP_MAC_CTX* const ctx = [] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* c = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac);  // the context holds its own reference
        // The parameter constructor takes a non-const char*, hence a local array instead of a
        // literal. The length 0 passed with it tells OpenSSL to measure the string itself.
        char digestName[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end()};
        if (c == nullptr || EVP_MAC_CTX_set_params(c, params) != 1) {
            EVP_MAC_CTX_free(c);
            return static_cast<EVP_MAC_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

// Returns the raw digest bytes, 16 for MD5 and 32 for SHA-256, which may include NULs. The
// explicit len keeps them from being cut short.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw Fault("digest failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One routine serves both directions, with OpenSSL's default PKCS#7 padding. The IV is neither
// generated nor stored in the output, so the caller has to keep it for decryption. A key or IV
// that isn't exactly 16 bytes is refused up front, because OpenSSL receives bare pointers and
// would read past a shorter one.
std::optional<std::string> aes128Cbc(std::string_view in, std::string_view key, std::string_view iv,
                                     bool encrypt) {
    if (key.size() != 16 || iv.size() != 16) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv),
                                  encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough: 16 bytes of plain text become 32,
    // and 20 also become 32.
    std::string out(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // Final writes after the n1 bytes that Update produced. When decrypting, this is where a
    // length that isn't a multiple of 16 or malformed padding shows up, and the partial output is
    // dropped. CBC carries no authentication, so success doesn't prove that the key was right or
    // the data unaltered.
    if (EVP_CipherUpdate(ctx.get(), o, &n1, bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace

std::string hexEncode(std::string_view data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The bytes must be unsigned: a negative char shifted right would index before kDigits. 0xAF
    // gives 10 and 15, so "af".
    for (unsigned char c : data) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string md5Hex(std::string_view data) {
    return hexEncode(digest(md5Digest(), data));
}

std::string sha256(std::string_view data) {
    return digest(sha256Digest(), data);
}

std::string sha256Hex(std::string_view data) {
    return hexEncode(sha256(data));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256Digest(), nullptr) != 1) {
        // The destructor doesn't run when a constructor throws, so the context is released by
        // hand; freeing null is harmless.
        EVP_MD_CTX_free(ctx_);
        throw Fault("SHA-256 init failed");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
        throw Fault("SHA-256 update failed");
    }
}

// Finalising leaves an OpenSSL context unusable until it is initialised again. Doing that here
// lets the same object hash a new message straight away, starting from empty input.
std::string Sha256::finishHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &len) != 1 ||
        EVP_DigestInit_ex(ctx_, sha256Digest(), nullptr) != 1) {
        throw Fault("SHA-256 finish failed");
    }
    return hexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string hmacSha256Hex(std::string_view message, std::string_view key) {
    const EVP_MAC_CTX* start = hmacSha256Context();
    // Each call works on its own duplicate, so concurrent calls never key or feed the shared
    // context.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
        start != nullptr ? EVP_MAC_CTX_dup(start) : nullptr, EVP_MAC_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // A null key would mean "keep the previous key": an empty one is given as "".
    const auto* keyBytes = key.empty() ? bytes("") : bytes(key);
    if (!ctx || EVP_MAC_init(ctx.get(), keyBytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), bytes(message), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
        throw Fault("HMAC-SHA256 failed");
    }
    return hexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// The time taken doesn't depend on where the contents first differ, which matters when comparing
// signatures or tokens. Different lengths return at once, so the length itself isn't hidden. The
// size check must come first, since CRYPTO_memcmp reads a.size() bytes from both.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Encode(std::string_view data) {
    // Every started group of 3 bytes becomes 4 characters: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Expects the padded standard alphabet, so unpadded text whose length isn't a multiple of 4 is
// refused before OpenSSL sees it. Empty text decodes to an empty string, which differs from
// nullopt.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = 0;
    // "TQ==" decodes to n = 3 with two padding characters, leaving the single byte "M". At most
    // two are counted, as a base64 group can't hold more.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pad < 2; --i) {
        ++pad;
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::optional<std::string> aes128CbcEncrypt(std::string_view plain, std::string_view key,
                                            std::string_view iv) {
    return aes128Cbc(plain, key, iv, true);
}

std::optional<std::string> aes128CbcDecrypt(std::string_view cipher, std::string_view key,
                                            std::string_view iv) {
    return aes128Cbc(cipher, key, iv, false);
}

// Throws rather than handing back the zero-filled buffer, so callers never mistake it for random
// data. The OpenSSL error is read straight after the failure, before another call can add to or
// clear the queue.
std::string secureRandomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw Fault(std::string("安全随机源 RAND_bytes 不可用: ") + reason);
    }
    return out;
}

// Bytes 0 to 247 cover the 62 characters exactly four times: 0 and 62 both give 'a', 247 gives
// '9'. Taking 248 to 255 as well would favour the first eight letters, so those are drawn again,
// one byte at a time.
std::string randomString(std::size_t n) {
    std::string raw = secureRandomBytes(n);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(raw[i]);
        while (b >= 248) {  // 248 = 4 * 62: keeps the characters evenly likely
            b = static_cast<unsigned char>(secureRandomBytes(1)[0]);
        }
        out[i] = kAlphabet[b % kAlphabet.size()];
    }
    return out;
}

int randInt(int n) {
    // Returning here also keeps the modulo below from dividing by zero.
    if (n <= 0) {
        return 0;
    }
    return static_cast<unsigned char>(secureRandomBytes(1)[0]) % n;
}

}  // namespace base
