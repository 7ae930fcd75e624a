// The JSON text decoder every reader of outside JSON goes through, and the writers' round trip:
// whatever it accepts, written in either form and read again, is the same document.
#include "base/base.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = fuzz_support::text(data, size);

    auto plain = base::parseJsonText<nlohmann::json>(input);
    if (!plain.error) {
        auto again = base::parseJsonText<nlohmann::json>(base::jsonCompact(plain.value));
        fuzz_support::check(!again.error, "jsonCompact writes readable JSON");
        fuzz_support::check(again.value == plain.value, "jsonCompact keeps the document");
    }

    auto ordered = base::parseJsonText<nlohmann::ordered_json>(input);
    fuzz_support::check(static_cast<bool>(ordered.error) == static_cast<bool>(plain.error),
                        "both document kinds accept the same texts");
    if (!ordered.error) {
        auto indented =
            base::parseJsonText<nlohmann::ordered_json>(base::jsonIndent(ordered.value));
        fuzz_support::check(!indented.error, "jsonIndent writes readable JSON");
        fuzz_support::check(indented.value == ordered.value, "jsonIndent keeps the document");
        auto compact =
            base::parseJsonText<nlohmann::ordered_json>(base::jsonCompactOrdered(ordered.value));
        fuzz_support::check(!compact.error, "jsonCompactOrdered writes readable JSON");
        fuzz_support::check(compact.value == ordered.value,
                            "jsonCompactOrdered keeps the document");
    }
    return 0;
}
