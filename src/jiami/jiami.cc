#include "jiami/jiami.h"

#include "base/base.h"

namespace jiami {

std::string MD5(std::string_view text) {
    return base::md5Hex(text);
}

}  // namespace jiami
