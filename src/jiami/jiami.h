// The request-token cipher and the MD5 helper shared with the cloud service.
#pragma once

#include <string>
#include <string_view>

namespace jiami {

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string MD5(std::string_view text);

}  // namespace jiami
