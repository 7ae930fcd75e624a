// What the downloads leave behind that only POSIX systems keep: the file's permission bits.
#include <sys/stat.h>

#include "cloud/cloud.h"
#include "local_http.h"
#include "test_support.h"

using testing_support::LocalHttpServer;
using testing_support::ScratchDir;

TEST(Download, CreatesTheFileRunnableByAllAndWritableByTheOwner) {
    LocalHttpServer server([](const std::string&) -> std::optional<std::string> {
        return LocalHttpServer::response("200 OK", std::string(10, 'x'));
    });
    ScratchDir dir;
    const std::string path = dir.file("wol-terminal.new");
    auto got = cloud::curlDownloader().download(server.url("/pkg/10"), path, 100);
    ASSERT_FALSE(got.error) << got.error.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}
