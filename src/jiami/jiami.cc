#include "jiami/jiami.h"

#include "base/base.h"
#include "base/build_settings.h"

namespace jiami {

std::string md5Hex(std::string_view text) {
    return base::md5Hex(text);
}

std::string requestTokenWithKey(std::string_view text, std::string_view key) {
    // OpenSSL's block padding is PKCS#7.
    auto cipher = base::aes128CbcEncrypt(text, key, key);
    return cipher ? base::hexEncode(*cipher) : "";
}

std::string requestToken(std::string_view text) {
    return requestTokenWithKey(text, base::build::kRequestTokenKey);
}

}  // namespace jiami
