// The service's answers as the API client reads them: the body as one object (null an empty
// one), then the accessors every caller picks the envelope, the broker settings, the secret and
// the update offer out with.
#include "cloud/cloud.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = base::parseJsonText<cloud::Json>(fuzz_support::text(data, size));
    if (parsed.error) {
        return 0;
    }
    const cloud::Json resp = parsed.value.is_null() ? cloud::Json::object() : parsed.value;
    if (!resp.is_object()) {
        return 0;
    }
    (void)cloud::responseCode(resp);
    (void)cloud::responseMsg(resp);
    const cloud::Json* answer = cloud::responseData(resp);
    fuzz_support::check(answer == nullptr || answer->is_object(), "data is an object or nothing");
    for (const char* key : {"msg", "secret", "terminal_secret", "zhongduandown"}) {
        (void)cloud::textField(answer, key);
    }
    if (answer != nullptr) {
        (void)cloud::responseCode(*answer);
        if (auto mqtt = answer->find("mqtt"); mqtt != answer->end()) {
            for (const char* key : {"mqtt_host", "mqtt_wsport", "mqtt_wssport", "mqtt_Topic",
                                    "mqtt_sign", "mqtt_username", "mqtt_password"}) {
                (void)cloud::textField(&*mqtt, key);
            }
        }
    }
    const cloud::UpdateOffer offer = cloud::readUpdateOffer(answer);
    fuzz_support::check(offer.size >= 0, "a package size is never negative");
    return 0;
}
