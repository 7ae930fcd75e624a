// Downloads to a file: a libcurl GET with the transport settings of the API client, the body
// written to disk and hashed as it arrives, so a package of hundreds of megabytes is never held
// in memory.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>

#include "cloud/cloud.h"
#include "cloud/http_internal.h"
#include "platform/platform.h"

namespace cloud {
namespace {

constexpr long kDownloadTimeoutMs = 300000;

struct Sink {
    CURL* curl = nullptr;
    platform::FileOps* ops = nullptr;
    const platform::FileOps::File* file = nullptr;
    std::int64_t maxBytes = 0;
    base::Sha256 hash;
    Download result;
    std::string fileError;
    bool notOk = false;        // the answer's status was not 200; its body is not wanted
    std::exception_ptr fault;  // raised in the callback, carried past libcurl's C frames
};

// Returning less than was given ends the transfer with CURLE_WRITE_ERROR; the sink's flags then
// tell a wanted stop from a failure.
size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        s->notOk = true;
        return 0;
    }
    const auto room = static_cast<std::uint64_t>(s->maxBytes + 1 - s->result.bytes);
    const std::string_view piece(data, static_cast<size_t>(std::min<std::uint64_t>(len, room)));
    if (!s->ops->write(*s->file, piece, &s->fileError)) {
        return 0;
    }
    try {
        s->hash.update(piece);
    } catch (const base::Fault&) {
        s->fault = std::current_exception();
        return 0;
    }
    if (s->result.head.size() < kDownloadHeadBytes) {
        s->result.head.append(piece.substr(0, kDownloadHeadBytes - s->result.head.size()));
    }
    s->result.bytes += static_cast<std::int64_t>(piece.size());
    if (s->result.bytes > s->maxBytes) {
        s->result.overLimit = true;
        return 0;
    }
    return len;
}

}  // namespace

base::Result<Download> CurlDownloader::download(const std::string& url, const std::string& path,
                                                std::int64_t maxBytes) {
    auto failed = [](Download::Failed where, std::string text, Download d = {}) {
        d.failed = where;
        return base::Result<Download>{std::move(d), base::Error(std::move(text))};
    };
    http::initCurlOnce();
    if (stop_.stop_requested()) {
        return failed(Download::Failed::Request, std::string(http::kCancelledText));
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        return failed(Download::Failed::Request, "curl_easy_init failed");
    }
    platform::FileOps& ops = platform::realFileOps();
    std::string err;
    auto file = ops.create(path, 0755, &err);
    if (!file) {
        return failed(Download::Failed::File, err);
    }

    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink;
    sink.curl = h;
    sink.ops = &ops;
    sink.file = &*file;
    // One byte past the limit must still be countable.
    sink.maxBytes = std::clamp<std::int64_t>(maxBytes, 0, INT64_MAX - 1);
    http::setTransportOptions(h, url, kDownloadTimeoutMs, true, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    auto rc = static_cast<CURLcode>(http::performTransfer(h, stop_));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.result.status);

    std::string failure;
    Download::Failed where = Download::Failed::Nothing;
    if (!sink.fileError.empty()) {
        failure = sink.fileError;
        where = Download::Failed::File;
    } else if (rc != CURLE_OK &&
               !(rc == CURLE_WRITE_ERROR && (sink.result.overLimit || sink.notOk))) {
        failure = http::transferError(rc, errbuf);
        // A 200 answer had begun: the transfer broke off in its body.
        where = sink.result.status == 200 ? Download::Failed::Body : Download::Failed::Request;
    }
    if (failure.empty() && !ops.flush(*file, &failure)) {
        where = Download::Failed::File;
    }
    std::string closeError;
    if (!ops.close(*file, &closeError) && failure.empty()) {
        failure = closeError;  // else the earlier failure is the one worth telling
        where = Download::Failed::File;
    }
    if (sink.fault) {
        std::rethrow_exception(sink.fault);
    }
    if (!failure.empty()) {
        return failed(where, failure, std::move(sink.result));
    }
    sink.result.sha256 = sink.hash.finishHex();
    return {std::move(sink.result), {}};
}

Downloader::~Downloader() = default;

Downloader& curlDownloader() {
    static CurlDownloader downloader;
    return downloader;
}

}  // namespace cloud
