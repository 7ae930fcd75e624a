// The request-token cipher and the MD5 helper shared with the cloud service.
#pragma once

#include <string>
#include <string_view>

namespace jiami {

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

// The token of a signed request: PKCS#7-padded to whole 16-byte blocks (a full block when the
// length already fits), AES-128-CBC with key = IV = the build's request-token key, lower-case
// hex. Empty if the cipher cannot be set up.
std::string requestToken(std::string_view text);
// The same with an explicit 16-byte key.
std::string requestTokenWithKey(std::string_view text, std::string_view key);

}  // namespace jiami
