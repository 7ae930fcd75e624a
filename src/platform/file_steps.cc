// Whole-file writes built from the FileOps steps alone, so every system shares one order of steps
// and one answer to each failure; only the steps themselves are the system's own.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

FileOps::~FileOps() = default;

bool writeFile(const std::string& path, std::string_view bytes, unsigned mode, bool sync,
               std::string* err, FileOps& ops) {
    auto file = ops.create(path, mode, err);
    if (!file) {
        return false;
    }
    if (!ops.write(*file, bytes, err) || (sync && !ops.flush(*file, err))) {
        std::string ignored;  // the first failure is the one worth telling
        ops.close(*file, &ignored);
        return false;
    }
    return ops.close(*file, err);
}

bool renameFile(const std::string& from, const std::string& to, std::string* err) {
    return realFileOps().rename(from, to, err);
}

void removeFile(const std::string& path) {
    realFileOps().removeQuietly(path);
}

ReplaceOutcome replaceFile(const std::string& path, std::string_view bytes, unsigned mode,
                           FileOps& ops) {
    const std::string tmp = path + ".tmp";
    ReplaceOutcome out;
    if (!writeFile(tmp, bytes, mode, true, &out.error, ops)) {
        ops.removeQuietly(tmp);
        out.failed = ReplaceStep::Write;
        return out;
    }
    if (!ops.rename(tmp, path, &out.error)) {
        ops.removeQuietly(tmp);
        out.failed = ReplaceStep::Rename;
        return out;
    }
    // Without this a power cut soon after could bring back the old entry; the new bytes are
    // already in place for every reader, so a failure here changes nothing the caller can act on.
    std::string ignored;
    ops.flushDirectory(parentDirectory(path), &ignored);
    return out;
}

}  // namespace platform
