/*
 * Turns text into hex strings: MD5 digests, and request tokens whose default-key form delegates to
 * the explicit-key one.
 */
#include "jiami/jiami.h"

#include "base/base.h"
#include "base/build_settings.h"

namespace jiami {

std::string MD5(std::string_view text) {
    return base::md5Hex(text);
}

std::string EnPwdCodeWithKey(std::string_view text, std::string_view key) {
    // OpenSSL's block padding is PKCS#7.
    auto cipher = base::aes128CbcEncrypt(text, key, key);
    // Even empty text gives 32 digits, one padded block, so an empty result means failure.
    return cipher ? base::hexEncode(*cipher) : "";
}

std::string EnPwdCode(std::string_view text) {
    return EnPwdCodeWithKey(text, base::build::kRequestTokenKey);
}

}  // namespace jiami
