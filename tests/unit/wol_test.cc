#include "wol/wol.h"
#include "test_support.h"

using testing_support::vectors;

TEST(MagicPacket, BuildsTheWireForm) {
    const auto& v = vectors()["magicPacket"];
    for (const char* mac : {"01:23:45:67:89:ab", "01-23-45-67-89-AB", "01:23:45:67:89:AB"}) {
        auto p = wol::New(mac);
        ASSERT_FALSE(p.error) << mac << ": " << p.error.message();
        std::string wire = wol::Marshal(p.value);
        EXPECT_EQ(wire.size(), v["length"].get<std::size_t>());
        EXPECT_EQ(base::hexEncode(wire), v["hex"].get<std::string>()) << mac;
    }
}

TEST(MagicPacket, RejectsWhatIsNotAMac48Text) {
    struct Case {
        const char* mac;
        std::string want;
    } cases[] = {
        {"01:23-45:67-89:ab", "address 01:23-45:67-89:ab: invalid MAC address"},
        {"", "address : invalid MAC address"},
        {" 01:23:45:67:89:ab", "address  01:23:45:67:89:ab: invalid MAC address"},
        {"01:23:45:67:89:ab ", "address 01:23:45:67:89:ab : invalid MAC address"},
        {"0:1:2:3:4:5", "address 0:1:2:3:4:5: invalid MAC address"},
        {"01:23:45:67:89:zz", "address 01:23:45:67:89:zz: invalid MAC address"},
        {"0123.4567.89ab", "0123.4567.89ab is not a IEEE 802 MAC-48 address"},
        {"01:23:45:67:89:ab:cd:ef", "01:23:45:67:89:ab:cd:ef is not a IEEE 802 MAC-48 address"},
        {"0123456789ab", "address 0123456789ab: invalid MAC address"},
    };
    for (const auto& c : cases) {
        auto p = wol::New(c.mac);
        EXPECT_EQ(p.error.message(), c.want) << "[" << c.mac << "]";
    }
}
